#include "common/sourcereader.h"

#include "common/sourcetext.h"

#include <algorithm>

// How many bytes at the end of `bytes` must wait for the next part: a UTF-8 sequence cut short by
// the end (a lead byte followed by fewer continuation bytes than it announces). Whatever waits is
// decoded again from its first byte, as in the whole file; so waiting longer than needed changes
// nothing.
static qsizetype held_back(const QByteArray &bytes)
{
    const qsizetype size = bytes.size();
    for (qsizetype back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(bytes.at(size - back));
        if ((byte & 0xC0) == 0x80)
            continue; // a continuation byte: its lead comes earlier
        const qsizetype announced = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return announced > back ? back : 0;
    }
    return 0;
}

SourceReader::SourceReader(const QString &path, qint64 limit) : limit(limit)
{
    failure = SourceText::open_to_read(path, &file);
    if (failure.isEmpty())
        opened_size = file.size();
    else
        ended = true;
}

QString SourceReader::read(qint64 bytes)
{
    if (ended)
        return {};
    QByteArray part = std::move(carried);
    carried.clear();
    const qint64 wanted = std::min(bytes, limit - consumed);
    bool last = wanted <= 0;
    if (!last) {
        const QByteArray fresh = file.read(wanted);
        if (file.error() != QFileDevice::NoError)
            failure = file.errorString();
        consumed += fresh.size();
        part.append(fresh);
        // A regular file reads short only at its end.
        last = fresh.size() < wanted || consumed >= limit || !failure.isEmpty();
    }
    if (last) {
        ended = true;
        // Whatever is there beyond the limit stays unread, but for the byte that tells it is there.
        more = failure.isEmpty() && consumed >= limit && !file.read(1).isEmpty();
        file.close();
    } else {
        const qsizetype tail = held_back(part);
        carried = part.right(tail);
        part.chop(tail);
    }
    qsizetype dropped = 0;
    QString text = SourceText::decode_utf8(part, &dropped);
    left_out += dropped;
    // A CR that ended the last part and an LF that starts this one, with nothing between them but
    // bytes left out, are one line break.
    if (after_cr && text.startsWith(QLatin1Char('\n'))) {
        text.remove(0, 1);
        after_cr = false;
    }
    if (!text.isEmpty())
        after_cr = text.endsWith(QLatin1Char('\r'));
    if (text.contains(QLatin1Char('\r'))) {
        text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    }
    return text;
}
