#include "diagnostics/analysispass.h"

#include "common/analysisprotocol.h"
#include "common/childprocess.h"
#include "common/sourcetext.h"
#include "diagnostics/diagnosticslog.h"

static const QString input_file = QLatin1String(AnalysisProtocol::scratch_file);

// A report is read whole, up to a size no report of a source file comes near, so that an analyzer
// printing without end cannot take all memory.
static const ChildProcess::Limit report_limit = {qsizetype(64) * 1024 * 1024, -1};

// How often a pass looks whether another window's pass has given the folder back.
static constexpr int turn_retry_ms = 20;

// The lines of `error_output` that the analyzer wrote for the user, without their mark.
static QStringList notices_in(const QString &error_output)
{
    QStringList notices;
    const QLatin1String mark(AnalysisProtocol::notice_prefix);
    for (const QString &line : error_output.split(QLatin1Char('\n'))) {
        if (line.startsWith(mark))
            notices.append(line.mid(mark.size()).trimmed());
    }
    return notices;
}

// What came of the analyzer's run.
static AnalysisPass::Output output_of(const ChildProcess::Result &run, int time_limit_ms)
{
    if (!run.started)
        return {false, {}, QStringLiteral("cannot start it: %1").arg(run.error)};
    if (run.stopped)
        return {false, {}, QStringLiteral("it was stopped"), true};
    if (run.timed_out)
        return {false,
                {},
                QStringLiteral("it took longer than %1 seconds; the check was abandoned and the "
                               "marks were left as they were")
                    .arg(time_limit_ms / 1000)};
    if (run.standard_output_omitted.at >= 0)
        return {false, {}, QStringLiteral("its report is larger than 64 MiB")};
    if (run.standard_output.trimmed().isEmpty())
        return {false, {}, QStringLiteral("it printed nothing")};
    return {true, run.standard_output, {}};
}

AnalysisPass::AnalysisPass(QString command, QString code, int time_limit_ms, QObject *parent)
    : QObject(parent), command(std::move(command)), code(std::move(code)),
      time_limit_ms(time_limit_ms), turn(input_file)
{
    turn_retry.setInterval(turn_retry_ms);
    connect(&turn_retry, &QTimer::timeout, this, &AnalysisPass::try_turn);
}

AnalysisPass::~AnalysisPass()
{
    abandon();
}

void AnalysisPass::start()
{
    waited_for_turn.start();
    try_turn();
}

void AnalysisPass::try_turn()
{
    if (done)
        return;
    if (!turn.lock(0)) {
        // Another window in this folder writes the same file: its pass ends first.
        if (turn.held_elsewhere() && waited_for_turn.elapsed() < FolderPassLock::wait_ms) {
            if (!turn_retry.isActive())
                qCDebug(diagnostics_log) << "the pass waits for another window's in this folder";
            turn_retry.start();
            return;
        }
        finish({false, {}, turn.error()});
        return;
    }
    turn_retry.stop();
    run_analyzer();
}

void AnalysisPass::run_analyzer()
{
    const QString write_error = SourceText::write_own(input_file, code);
    if (!write_error.isEmpty()) {
        finish({false, {}, QStringLiteral("cannot write %1: %2").arg(input_file, write_error)});
        return;
    }
    qCDebug(diagnostics_log) << "the pass runs" << command;
    analyzer = std::make_unique<ChildProcess::Run>(
        command, QStringList{input_file, QLatin1String(AnalysisProtocol::Option::report)},
        report_limit, time_limit_ms);
    connect(analyzer.get(), &ChildProcess::Run::finished, this, [this] {
        Output output = output_of(analyzer->result(), time_limit_ms);
        output.notices = notices_in(analyzer->result().standard_error);
        finish(output);
    });
    analyzer->start();
}

void AnalysisPass::finish(const Output &given)
{
    if (done)
        return;
    done = true;
    turn_retry.stop();
    turn.unlock();
    Output output = given;
    output.took_ms = waited_for_turn.elapsed();
    emit ended(output);
}

void AnalysisPass::abandon()
{
    if (done)
        return;
    done = true;
    turn_retry.stop();
    // Killed rather than asked: the report would describe a text that is about to change.
    if (analyzer)
        analyzer->kill();
    turn.unlock();
}
