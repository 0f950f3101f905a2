#include "common/childprocess.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStringDecoder>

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

namespace ChildProcess {

Result run(const QString &program, const QStringList &arguments)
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

    QProcess process;
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.start(executable, arguments);
    if (!process.waitForStarted(-1)) {
        result.error = process.errorString();
        return result;
    }
    result.started = true;
    process.waitForFinished(-1);
    result.exit_code = process.exitCode();
    result.standard_output =
        decode_output(process.readAllStandardOutput(), &result.undecodable_output);
    result.standard_error =
        decode_output(process.readAllStandardError(), &result.undecodable_output);
    return result;
}

} // namespace ChildProcess
