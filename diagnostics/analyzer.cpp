#include "diagnostics/analyzer.h"

#include "common/childprocess.h"
#include "common/inputhold.h"
#include "common/sourcetext.h"
#include "diagnostics/folderpasslock.h"
#include "editor/editortab.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QTextBlock>
#include <QTimer>

static const QString input_file = QStringLiteral("temp_analysis.py");

// A report is read whole, up to a size no report of a source file comes near, so that an analyzer
// printing without end cannot take all memory.
static const ChildProcess::Limit report_limit = {64 * 1024 * 1024, -1};

// The zero-based line of a diagnostic, or -1 if it has none that is a whole number.
static int line_of(const QJsonValue &diagnostic)
{
    const QJsonValue line =
        diagnostic[QLatin1String("range")][QLatin1String("start")][QLatin1String("line")];
    if (!line.isDouble())
        return -1;
    const double value = line.toDouble();
    if (value < 0 || value > INT_MAX || value != static_cast<int>(value))
        return -1;
    return static_cast<int>(value);
}

static QTextEdit::ExtraSelection band_at(const QTextBlock &block)
{
    QTextEdit::ExtraSelection band;
    band.cursor = QTextCursor(block);
    band.format.setBackground(QColor(QStringLiteral("#3b1f1f")));
    band.format.setProperty(QTextFormat::FullWidthSelection, true);
    return band;
}

QString Analyzer::default_command()
{
    const QString chosen = QStringLiteral(QUILLMERE_ANALYZER);
    if (!chosen.isEmpty())
        return chosen;
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                           QStringLiteral(QUILLMERE_HELPER_FROM_BIN));
}

Analyzer::Analyzer(QString command, QObject *parent) : QObject(parent), command(std::move(command))
{}

void Analyzer::set_time_limit_ms(int limit_ms)
{
    time_limit = limit_ms;
}

bool Analyzer::works_ahead() const
{
    return QFileInfo(command).completeBaseName() == QLatin1String("quillmere-analyzer");
}

void Analyzer::warm_up()
{
    if (works_ahead())
        start_helper({QStringLiteral("--warm-up")});
}

void Analyzer::prepare_now(QPlainTextEdit *editor)
{
    if (works_ahead() && editor->document()->characterCount() <= largest_prepared_text)
        prepare(editor);
}

void Analyzer::prepare(QPlainTextEdit *editor)
{
    start_helper({QStringLiteral("--prepare"), input_file},
                 SourceText::encode(EditorTab::text(editor)));
}

// Starts the helper in the working directory with `input` on its standard input, and forgets it:
// nothing waits for it, and what it prints is of no interest.
void Analyzer::start_helper(const QStringList &arguments, const QByteArray &input)
{
    auto *helper = new QProcess(this);
    helper->setStandardOutputFile(QProcess::nullDevice());
    helper->setStandardErrorFile(QProcess::nullDevice());
    connect(helper, &QProcess::finished, helper, &QObject::deleteLater);
    connect(helper, &QProcess::errorOccurred, helper, [helper](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            helper->deleteLater();
    });
    helper->start(command,
                  arguments + QStringList{QStringLiteral("--client"),
                                          QString::number(QCoreApplication::applicationPid())});
    helper->write(input);
    helper->closeWriteChannel();
}

void Analyzer::attach(QPlainTextEdit *editor)
{
    auto *timer = new QTimer(editor);
    timer->setObjectName(QStringLiteral("analysis_timer"));
    timer->setInterval(delay_ms);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer); // a coarse timer may fire up to 5% early
    connect(editor, &QPlainTextEdit::textChanged, timer, qOverload<>(&QTimer::start));
    // The timer dies with its editor, so a closed tab's pending pass never runs.
    connect(timer, &QTimer::timeout, this, [this, editor] { run_analysis(editor); });
    if (!works_ahead())
        return;
    auto *prepare_timer = new QTimer(editor);
    prepare_timer->setObjectName(QStringLiteral("prepare_timer"));
    prepare_timer->setInterval(prepare_delay_ms);
    prepare_timer->setSingleShot(true);
    connect(editor, &QPlainTextEdit::textChanged, prepare_timer, qOverload<>(&QTimer::start));
    connect(prepare_timer, &QTimer::timeout, this, [this, editor] { prepare(editor); });
}

void Analyzer::run_analysis(QPlainTextEdit *editor)
{
    // A script or another pass is holding the window (its event loop goes on meanwhile): this
    // pass waits for its turn, which keeps passes from overlapping on their shared input file.
    if (ChildProcess::waiting() > 0) {
        if (auto *timer = editor->findChild<QTimer *>(QStringLiteral("analysis_timer")))
            timer->start();
        return;
    }
    const QPointer<QPlainTextEdit> analysed(editor);
    const Output output = analyze_code(EditorTab::text(editor));
    if (output.stopped || !analysed)
        return;
    QString error = output.error;
    if (output.ok)
        error = show_diagnostics(editor, output.report);
    if (error.isEmpty()) {
        failure_reported = false;
        return;
    }
    if (!failure_reported) {
        failure_reported = true;
        emit failed(QStringLiteral("The analyzer %1 failed: %2")
                        .arg(QDir::toNativeSeparators(command), error));
    }
}

Analyzer::Output Analyzer::analyze_code(const QString &code)
{
    // Another window in this folder writes the same file: one pass at a time, from writing the
    // file until its report is read.
    FolderPassLock turn(input_file);
    if (!turn.lock())
        return {false, {}, turn.error()};
    const QString write_error = SourceText::write_own(input_file, code);
    if (!write_error.isEmpty())
        return {false, {}, QStringLiteral("cannot write %1: %2").arg(input_file, write_error)};

    ChildProcess::Result run;
    {
        const InputHold hold; // the window stays painted; what is typed meanwhile waits
        run = ChildProcess::run(command, {input_file, QStringLiteral("--outputjson")}, report_limit,
                                time_limit);
    }
    if (!run.started)
        return {false, {}, QStringLiteral("cannot start it: %1").arg(run.error)};
    if (run.stopped)
        return {false, {}, QStringLiteral("it was stopped"), true};
    if (run.timed_out)
        return {false,
                {},
                QStringLiteral("it took longer than %1 seconds; the check was abandoned and the "
                               "marks were left as they were")
                    .arg(time_limit / 1000)};
    if (run.standard_output_omitted.at >= 0)
        return {false, {}, QStringLiteral("its report is larger than 64 MiB")};
    if (run.standard_output.trimmed().isEmpty())
        return {false, {}, QStringLiteral("it printed nothing")};
    return {true, run.standard_output, {}};
}

QString Analyzer::show_diagnostics(QPlainTextEdit *editor, const QString &output_json)
{
    QJsonParseError parse_error;
    const QJsonDocument report = QJsonDocument::fromJson(output_json.toUtf8(), &parse_error);
    if (parse_error.error != QJsonParseError::NoError)
        return QStringLiteral("its report is not JSON (%1)").arg(parse_error.errorString());
    if (!report.isObject())
        return QStringLiteral("its report is not a JSON object");

    const QJsonArray diagnostics = report[QLatin1String("generalDiagnostics")].toArray();
    const QTextDocument *document = editor->document();
    QList<QTextEdit::ExtraSelection> bands;
    bands.reserve(diagnostics.size());
    for (const QJsonValue diagnostic : diagnostics) {
        const int line = line_of(diagnostic);
        if (line >= 0 && line < document->blockCount())
            bands.append(band_at(document->findBlockByNumber(line)));
    }
    editor->setExtraSelections(bands);
    return {};
}
