#include "common/childprocess.h"

#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QThread>

#include <algorithm>
#include <limits>
#include <memory>

namespace {

// Keeps the beginning and the end of a stream within a limit and counts what falls between, so
// that memory stays bounded however much is fed in. Half of the limit goes to each end.
class Capture
{
public:
    explicit Capture(ChildProcess::Limit limit)
    {
        const qsizetype unbounded = std::numeric_limits<qsizetype>::max() / 4;
        bytes = limit.bytes < 0 ? unbounded : limit.bytes / 2;
        lines = limit.lines < 0 ? unbounded : std::max<qsizetype>(1, limit.lines / 2);
    }

    void add(const QByteArray &chunk)
    {
        const qsizetype taken = head_full ? 0 : take_into_head(chunk);
        if (taken == chunk.size())
            return;
        head_full = true;
        tail.append(chunk.constData() + taken, chunk.size() - taken);
        if (tail.size() > 2 * bytes) // trimmed in large steps, so each byte moves only a few times
            drop_from_tail(tail.size() - bytes);
    }

    // Brings the tail within the line limit and moves both cuts to line breaks (or, in a line
    // without end, to character boundaries).
    void finish()
    {
        drop_from_tail(tail.size() - bytes);
        qsizetype found = 0;
        for (qsizetype i = tail.size() - 2; i >= 0; --i) {
            if (tail.at(i) == '\n' && ++found == lines) {
                drop_from_tail(i + 1);
                break;
            }
        }
        if (dropped_bytes == 0)
            return;
        if (!dropped_line_end) {
            const qsizetype line_end = tail.indexOf('\n');
            qsizetype start = line_end + 1;
            if (line_end < 0) {
                start = 0;
                while (start < tail.size() && is_continuation(tail.at(start)))
                    ++start;
            }
            drop_from_tail(start);
        }
        qsizetype end = head.lastIndexOf('\n') + 1;
        if (end == 0) { // leave out a last character cut short
            end = head.size();
            qsizetype lead = end - 1;
            while (lead > 0 && is_continuation(head.at(lead)))
                --lead;
            const auto byte = lead >= 0 ? static_cast<unsigned char>(head.at(lead)) : 0;
            const qsizetype length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            if (lead >= 0 && end - lead < length)
                end = lead;
        }
        dropped_bytes += head.size() - end;
        head.truncate(end);
    }

    QByteArray head;
    QByteArray tail;
    qint64 dropped_bytes = 0;
    qint64 dropped_lines = 0;

private:
    static bool is_continuation(char byte)
    {
        return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
    }

    // Appends to the head as much of `chunk` as its limits allow; returns how much that was.
    qsizetype take_into_head(const QByteArray &chunk)
    {
        if (head_lines >= lines)
            return 0;
        qsizetype take = std::min(chunk.size(), bytes - head.size());
        for (qsizetype i = chunk.indexOf('\n'); i >= 0 && i < take;
             i = chunk.indexOf('\n', i + 1)) {
            if (++head_lines == lines) {
                take = i + 1;
                break;
            }
        }
        head.append(chunk.constData(), take);
        return take;
    }

    void drop_from_tail(qsizetype count)
    {
        if (count <= 0)
            return;
        dropped_bytes += count;
        dropped_lines += std::count(tail.cbegin(), tail.cbegin() + count, '\n');
        dropped_line_end = tail.at(count - 1) == '\n';
        tail.remove(0, count);
    }

    qsizetype bytes = 0; // for each end
    qsizetype lines = 0; // for each end
    qsizetype head_lines = 0;
    bool head_full = false;
    bool dropped_line_end = true;
};

} // namespace

static bool has_path(const QString &program)
{
#ifdef Q_OS_WIN
    return program.contains(QLatin1Char('/')) || program.contains(QLatin1Char('\\'));
#else
    return program.contains(QLatin1Char('/'));
#endif
}

static QString decode_output(const QByteArray &bytes, bool *undecodable)
{
    QStringDecoder decoder(QStringDecoder::System);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        *undecodable = true;
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

static QString text_of(Capture &capture, ChildProcess::Omission *omitted, bool *undecodable)
{
    capture.finish();
    if (capture.dropped_bytes == 0)
        return decode_output(capture.head + capture.tail, undecodable);
    QString text = decode_output(capture.head, undecodable);
    *omitted = {text.size(), capture.dropped_bytes, capture.dropped_lines};
    return text + decode_output(capture.tail, undecodable);
}

namespace ChildProcess {

Result run(const QString &program, const QStringList &arguments, Limit limit)
{
    Result result;
    // Look bare names up on the search path ourselves, so that a program of the same name in the
    // working directory is never picked up instead.
    const QString executable =
        has_path(program) ? program : QStandardPaths::findExecutable(program);
    if (executable.isEmpty()) {
        result.error = QStringLiteral("no program \"%1\" on the program search path").arg(program);
        return result;
    }

    // The process is run in a thread of its own whose event loop takes each piece of output as
    // it arrives, so that little is ever held beyond what is kept; this thread waits for it as it
    // would for the process itself. (The process object's own waiting calls go on reading one
    // output as long as it streams, holding all of it.)
    Capture output(limit), error(limit);
    std::unique_ptr<QThread> runner(QThread::create([&] {
        QProcess process;
        process.setInputChannelMode(QProcess::ForwardedInputChannel);
        QEventLoop loop;
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &loop,
                         [&] { output.add(process.readAllStandardOutput()); });
        QObject::connect(&process, &QProcess::readyReadStandardError, &loop,
                         [&] { error.add(process.readAllStandardError()); });
        QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
        process.start(executable, arguments);
        if (!process.waitForStarted(-1)) {
            result.error = process.errorString();
            return;
        }
        result.started = true;
        if (process.state() != QProcess::NotRunning) // otherwise it has told its end already
            loop.exec();
        output.add(process.readAllStandardOutput());
        error.add(process.readAllStandardError());
        result.exit_code = process.exitCode();
    }));
    runner->start();
    runner->wait();
    if (!result.started)
        return result;
    result.standard_output =
        text_of(output, &result.standard_output_omitted, &result.undecodable_output);
    result.standard_error =
        text_of(error, &result.standard_error_omitted, &result.undecodable_output);
    return result;
}

} // namespace ChildProcess
