#pragma once

#include <QFile>
#include <QString>

// Reads a source file in parts, each decoded by the rules of SourceText: the parts joined are
// exactly the text SourceText::decode gives for the whole file. A UTF-8 sequence or a CR LF cut by
// the end of a part waits for the next one; bytes that are not UTF-8 are left out and counted.
//
// The file is opened as SourceText::read opens it (a regular file only, without waiting on a
// FIFO), and its size is known before a byte of it is read, so that a file too large to edit can be
// refused unread. However far the file grows while it is read, no more than `limit` bytes of it are
// read; `cut_short` then tells that it held more.
class SourceReader
{
public:
    SourceReader(const QString &path, qint64 limit);

    // Why the file cannot be read (opened or read to its end); empty while it can.
    const QString &error() const { return failure; }
    // The file's size when it was opened.
    qint64 size() const { return opened_size; }

    // The text of up to `bytes` more bytes of the file; empty at its end.
    QString read(qint64 bytes);
    // Whether the file has been read to its end, to `limit` or to an error.
    bool at_end() const { return ended; }
    // Whether the file held more than `limit` bytes when they had been read.
    bool cut_short() const { return more; }
    // Bytes left out of the text so far as not UTF-8.
    qsizetype dropped() const { return left_out; }

private:
    QFile file;
    QString failure;
    qint64 opened_size = 0;
    qint64 limit;
    qint64 consumed = 0;   // bytes read from the file
    QByteArray carried;    // read, but cut off from the text given so far
    bool after_cr = false; // the text given so far ended in a CR
    bool ended = false;
    bool more = false;
    qsizetype left_out = 0;
};
