/*
 * Cuts whole message bodies out of a byte stream that arrives in pieces, and puts the header
 * before an outgoing body. append() gathers bytes in one buffer and next() takes messages off its
 * front, so one append may call for several next() calls, until the result is no longer Message.
 * Errors go through fail(), whose reason doubles as the broken state that append() and next() test
 * first.
 */
#include "analyzer/messageframing.h"

#include <QList>

// The value of the Content-Length line of `header`: -1 when there is none, -2 when one is not a
// plain decimal number of at most `limit`.
static qint64 content_length(const QByteArray &header, qint64 limit)
{
    qint64 length = -1;
    for (const QByteArray &line : header.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || line.left(colon).trimmed().toLower() != "content-length")
            continue;
        const QByteArray digits = line.mid(colon + 1).trimmed();
        // At most as many digits as the limit has, so the number cannot overflow.
        if (digits.isEmpty() || digits.size() > QByteArray::number(limit).size())
            return -2;
        for (const char c : digits) {
            if (c < '0' || c > '9')
                return -2;
        }
        length = digits.toLongLong();
        // The digit count alone is not enough: with a limit of 268435456, 999999999 also has nine
        // digits and is refused only here.
        if (length > limit)
            return -2;
    }
    return length;
}

QByteArray MessageFraming::frame(const QByteArray &body)
{
    return "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

void MessageFraming::append(const QByteArray &bytes)
{
    if (broken_because.isEmpty())
        buffer += bytes;
}

MessageFraming::Result MessageFraming::next(QByteArray *body)
{
    if (!broken_because.isEmpty())
        return Result::Broken;
    const qsizetype header_end = buffer.indexOf("\r\n\r\n");
    if (header_end < 0) {
        if (buffer.size() > max_header_bytes)
            return fail(
                QStringLiteral("a message header longer than %1 bytes").arg(max_header_bytes));
        return Result::NeedMore;
    }
    if (header_end > max_header_bytes)
        return fail(QStringLiteral("a message header longer than %1 bytes").arg(max_header_bytes));
    const qint64 length = content_length(buffer.left(header_end), max_body_bytes);
    if (length == -1)
        return fail(QStringLiteral("a message without a length"));
    if (length < 0)
        return fail(QStringLiteral("a message length that is not a number of at most %1 bytes")
                        .arg(max_body_bytes));
    const qsizetype body_start = header_end + 4;
    // The header stays in the buffer and is parsed again on the next call.
    if (buffer.size() - body_start < length)
        return Result::NeedMore;
    *body = buffer.mid(body_start, qsizetype(length));
    // Bytes after the body begin the next message and must stay. For "Content-Length: 2",
    // header_end is 17, body_start 21, and 23 bytes go.
    buffer.remove(0, body_start + qsizetype(length));
    return Result::Message;
}

MessageFraming::Result MessageFraming::fail(const QString &reason)
{
    broken_because = reason;
    buffer.clear();
    return Result::Broken;
}
