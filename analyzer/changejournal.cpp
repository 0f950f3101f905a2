#include "analyzer/changejournal.h"

#include <QFile>
#include <QSocketNotifier>

#include <algorithm>
#include <iterator>
#include <utility>

#ifdef Q_OS_LINUX
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// File systems whose every change is made on this machine, so that the kernel tells of it: not a
// network share (NFS, SMB, 9P, Ceph), not FUSE, whose changes may come from elsewhere.
static bool changes_only_here(const QString &folder)
{
    struct statfs found = {};
    if (::statfs(QFile::encodeName(folder).constData(), &found) != 0)
        return false;
    static const unsigned long local[] = {
        0xEF53,     // ext2, ext3, ext4
        0x58465342, // XFS
        0x9123683E, // Btrfs
        0x01021994, // tmpfs
        0x794C7630, // overlayfs
        0xF2F52010, // F2FS
        0x2FC12FC1, // ZFS
        0x3153464A, // JFS
        0x52654973, // ReiserFS
        0x4D44,     // FAT
        0x2011BAB0, // exFAT
        0x5346544E, // NTFS (the kernel's)
        0x73717368, // SquashFS
        0x858458F6, // ramfs
    };
    const auto type = static_cast<unsigned long>(found.f_type);
    return std::find(std::begin(local), std::end(local), type) != std::end(local);
}
#endif

ChangeJournal::ChangeJournal(QObject *parent) : QObject(parent)
{
#ifdef Q_OS_LINUX
    inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify >= 0) {
        notifier = new QSocketNotifier(inotify, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this] {
            read_events();
            emit something_changed();
        });
    }
#endif
}

ChangeJournal::~ChangeJournal()
{
#ifdef Q_OS_LINUX
    if (inotify >= 0)
        ::close(inotify);
#endif
}

void ChangeJournal::watch(const QString &folder)
{
#ifdef Q_OS_LINUX
    if (inotify < 0 || watches.contains(folder) || !changes_only_here(folder))
        return;
    const uint32_t what = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                          IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    const int watch = ::inotify_add_watch(inotify, QFile::encodeName(folder).constData(), what);
    if (watch < 0)
        return; // not a folder, or past the kernel's bound: looked at every time
    folders_of[watch].insert(folder);
    watches.insert(folder, watch);
    noted.insert(folder); // its changes before now are not known
#else
    Q_UNUSED(folder);
#endif
}

void ChangeJournal::read_events()
{
#ifdef Q_OS_LINUX
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(inotify, buffer, sizeof(buffer));
        if (got <= 0)
            return; // nothing more now (EAGAIN), or the descriptor failed
        for (ssize_t at = 0; at < got;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof(event));
            at += ssize_t(sizeof(inotify_event) + event.len);
            if (event.mask & IN_Q_OVERFLOW) {
                all_changed = true;
                continue;
            }
            const QSet<QString> folders = folders_of.value(event.wd);
            noted.unite(folders);
            if (event.mask & IN_IGNORED) { // the folder went, or was moved: no longer watched
                for (const QString &folder : folders)
                    watches.remove(folder);
                folders_of.remove(event.wd);
            }
        }
    }
#endif
}

void ChangeJournal::take_changed()
{
    read_events();
    this_round = std::exchange(noted, {});
    this_round_all = std::exchange(all_changed, false);
}

bool ChangeJournal::changed(const QString &folder) const
{
    return this_round_all || !watches.contains(folder) || this_round.contains(folder);
}
