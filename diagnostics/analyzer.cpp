#include "diagnostics/analyzer.h"

#include "common/analysisprotocol.h"
#include "common/childprocess.h"
#include "common/sourcetext.h"
#include "diagnostics/diagnosticslog.h"
#include "diagnostics/linetracker.h"
#include "editor/documentloader.h"
#include "editor/editortab.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTextBlock>
#include <QTimer>

#include <memory>

static const QString input_file = QLatin1String(AnalysisProtocol::scratch_file);

static QTimer *analysis_timer_of(QPlainTextEdit *editor)
{
    return editor->findChild<QTimer *>(QStringLiteral("analysis_timer"));
}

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
    QString chosen = QStringLiteral(QUILLMERE_ANALYZER);
    if (!chosen.isEmpty())
        return chosen;
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                           QStringLiteral(QUILLMERE_HELPER_FROM_BIN));
}

Analyzer::Analyzer(QString command, QObject *parent) : QObject(parent), command(std::move(command))
{}

Analyzer::~Analyzer()
{
    delete pass; // abandons it
}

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
    if (!works_ahead())
        return;
    qCDebug(diagnostics_log) << "a language server is made ready in" << QDir::currentPath();
    start_helper({QLatin1String(AnalysisProtocol::Option::warm_up)});
}

void Analyzer::prepare_now(QPlainTextEdit *editor)
{
    if (works_ahead())
        prepare(editor);
}

// A text larger than the service takes, in the bytes it is written as, is left to the pass: the
// helper would only pipe it over to be refused. No character takes less than a byte, so a text of
// more characters is not even written out.
void Analyzer::prepare(QPlainTextEdit *editor)
{
    // Part of a file that is still coming in is not worth a check.
    if (DocumentLoader::of(editor))
        return;
    if (editor->document()->characterCount() > AnalysisProtocol::max_text_bytes)
        return;
    const QByteArray text = SourceText::encode(EditorTab::text(editor));
    if (text.size() > AnalysisProtocol::max_text_bytes)
        return;
    qCDebug(diagnostics_log) << "the text is handed over ahead:" << text.size() << "bytes";
    start_helper({QLatin1String(AnalysisProtocol::Option::prepare), input_file}, text);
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
                  arguments + QStringList{QLatin1String(AnalysisProtocol::Option::client),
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
    // Another pass is running: this one comes as soon as it has ended, which keeps passes from
    // overlapping on their shared input file and lets no newer text cut a check short.
    if (pass) {
        qCDebug(diagnostics_log) << "a pass waits for the one running";
        if (!due.contains(editor))
            due.append(editor);
        return;
    }
    // A script is running (its event loop goes on meanwhile), or the editor's file is still
    // coming in: the pass waits for it.
    if (ChildProcess::waiting() > 0 || DocumentLoader::of(editor)) {
        qCDebug(diagnostics_log) << "a pass waits for the script that runs or the file coming in";
        if (QTimer *timer = analysis_timer_of(editor))
            timer->start();
        return;
    }
    start_pass(editor);
}

void Analyzer::start_pass(QPlainTextEdit *editor)
{
    const QString text = EditorTab::text(editor);
    qCDebug(diagnostics_log) << "a pass starts on" << editor->document()->blockCount() << "lines";
    analysed = editor;
    analysed_lines = std::make_unique<LineTracker>(editor->document(), text);
    pass = new AnalysisPass(command, text, time_limit, this);
    connect(pass, &AnalysisPass::ended, this, &Analyzer::pass_ended);
    connect(editor, &QObject::destroyed, pass, [this, started = pass] {
        if (pass == started)
            end_pass_of_closed_tab();
    });
    pass->start();
}

bool Analyzer::analysing() const
{
    return pass != nullptr;
}

// The report of a tab that is gone is of no use: its analyzer is stopped, and the next pass due
// comes at once.
void Analyzer::end_pass_of_closed_tab()
{
    pass->abandon();
    pass->deleteLater();
    pass = nullptr;
    analysed_lines.reset();
    start_due_pass();
}

void Analyzer::pass_ended(const Output &output)
{
    pass->deleteLater();
    pass = nullptr;
    const std::unique_ptr<LineTracker> lines = std::move(analysed_lines);
    QPlainTextEdit *editor = analysed;
    analysed.clear();
    for (const QString &notice : output.notices) {
        if (!told_notices.contains(notice)) { // once: the analyzer may say it at every pass
            told_notices.insert(notice);
            emit told(QStringLiteral("The analyzer says: %1").arg(notice));
        }
    }
    if (editor && !output.stopped) {
        QString error = output.error;
        if (output.ok)
            error = show_diagnostics(editor, output.report, lines.get());
        qCDebug(diagnostics_log).noquote()
            << "the pass ended after" << output.took_ms << "ms:"
            << (error.isEmpty() ? QStringLiteral("%1 band(s)").arg(editor->extraSelections().size())
                                : error);
        if (error.isEmpty()) {
            failure_reported = false;
        } else if (!failure_reported) {
            failure_reported = true;
            emit failed(QStringLiteral("The analyzer %1 failed: %2")
                            .arg(QDir::toNativeSeparators(command), error));
        }
        emit analysis_done(editor);
    }
    start_due_pass();
}

void Analyzer::start_due_pass()
{
    while (!due.isEmpty() && !pass) {
        QPlainTextEdit *editor = due.takeFirst();
        if (editor)
            run_analysis(editor);
    }
}

Analyzer::Output Analyzer::analyze_code(const QString &code)
{
    AnalysisPass one(command, code, time_limit);
    Output output;
    bool ended = false;
    QEventLoop loop;
    connect(&one, &AnalysisPass::ended, &loop, [&](const Output &result) {
        output = result;
        ended = true;
        loop.quit();
    });
    one.start();
    if (!ended)
        loop.exec();
    return output;
}

QString Analyzer::show_diagnostics(QPlainTextEdit *editor, const QString &output_json,
                                   const LineTracker *lines)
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
        int line = line_of(diagnostic);
        if (lines && line >= 0)
            line = lines->block_of(line);
        if (line >= 0 && line < document->blockCount())
            bands.append(band_at(document->findBlockByNumber(line)));
    }
    editor->setExtraSelections(bands);
    return {};
}
