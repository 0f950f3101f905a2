#pragma once

#include <QByteArray>
#include <QString>

// The framing of the Language Server Protocol's base protocol: each message is a header of
// "Name: value" lines ended by an empty line ("\r\n\r\n"), of which "Content-Length" (the body's
// size in bytes) is required, followed by that many bytes of body.
//
// Bytes are appended as they arrive, in pieces of any size; next() hands out one whole body at a
// time. A header without a usable length, a header longer than `max_header_bytes` or a length
// over `max_body_bytes` is an error: the stream cannot be followed past it, so the framing stays
// broken from then on and error() says why.
class MessageFraming
{
public:
    static constexpr qsizetype max_header_bytes = 4096;
    static constexpr qint64 max_body_bytes = qint64(256) * 1024 * 1024;

    enum class Result { Message, NeedMore, Broken };

    static QByteArray frame(const QByteArray &body);

    void append(const QByteArray &bytes);
    // The next whole body in `body` (Message), or nothing yet (NeedMore), or never (Broken).
    Result next(QByteArray *body);
    QString error() const { return broken_because; }

private:
    Result fail(const QString &reason);

    QByteArray buffer;
    QString broken_because;
};
