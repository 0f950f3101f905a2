#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

class QSocketNotifier;

// Which folders have changed since they were last asked about: what a look at what a language
// server read must look at again, so that the look costs what changed rather than what was read.
//
// watch() has the kernel tell of every change of a folder's entries and of the entries
// themselves (on Linux, inotify): their content, their times and modes, names that come, go or
// move, the folder itself going. take_changed() hands out the folders changed since its last
// call, reading what the kernel has noted so far without waiting: a change made before the call is
// among them. A folder is taken as changed, every time, when it cannot be watched that way: on
// another system, on a file system whose changes may come from elsewhere (a network share, FUSE),
// past the kernel's bound of watches, or when it is not there; and so are all of them once the
// kernel has lost events. A folder newly watched counts as changed once, since its changes before
// the watch are not known. `changed` tells, from the event loop, that there is something to take.
class ChangeJournal : public QObject
{
    Q_OBJECT

public:
    explicit ChangeJournal(QObject *parent = nullptr);
    ~ChangeJournal() override;
    ChangeJournal(const ChangeJournal &) = delete;
    ChangeJournal &operator=(const ChangeJournal &) = delete;

    void watch(const QString &folder);
    // Whether `folder` is to be looked at again: it changed since the last take_changed(), or is
    // not watched so that its changes would be known.
    bool changed(const QString &folder) const;
    // Reads what the kernel has noted and starts a new round: changed() then answers for the
    // changes since the last round.
    void take_changed();
    int watched() const { return int(watches.size()); }

signals:
    void something_changed();

private:
    void read_events();

    int inotify = -1;
    QSocketNotifier *notifier = nullptr;
    QHash<int, QSet<QString>> folders_of; // by watch descriptor
    QHash<QString, int> watches;          // by folder
    QSet<QString> noted;                  // changed since the last round
    QSet<QString> this_round;             // what changed() answers for
    bool all_changed = false;             // events were lost
    bool this_round_all = false;
};
