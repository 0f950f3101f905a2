#pragma once

#include "common/analysisprotocol.h"
#include "diagnostics/analysispass.h"

#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSet>
#include <QString>

#include <memory>

class LineTracker;

// The diagnostics pass: 1200 ms after the last change in an editor, its text is written to
// temp_analysis.py in the working directory (a new regular file each time, never written through
// a link of that name), the analyzer program runs on it
// ("temp_analysis.py --outputjson") and every line listed in the report's "generalDiagnostics"
// gets a dark red band across the editor. The next pass of the same editor replaces the bands.
//
// The window never waits for a pass, and input does not end one: the analyzer runs while the
// event loop goes on, and its report, whenever it comes, is shown on the lines the analysed text
// had, moved through the edits made since (see LineTracker); a band whose line is gone is left
// out. Passes run one at a time: a pass that falls due while another runs (in any editor) waits
// for it and starts as soon as it has ended, with its editor's text as it is then. So every
// finished check is shown, none is cut short by a newer text, and a newer text's report always
// comes after, and replaces, an older one's. A tab closed during its pass ends the pass.
// Scrolling, resizing and painting go on as usual meanwhile. `analysis_done` tells when a pass
// has ended.
//
// A pass that fails (the file cannot be written, the analyzer cannot start, prints nothing, no
// report or one larger than 64 MiB, or takes longer than `time_limit_ms`, when it is abandoned)
// leaves the bands as they were and emits `failed` once; further failures stay quiet until a pass
// succeeds again. A pass due while a script runs, or while the editor's file is still coming in
// (a DocumentLoader fills it), waits for it.
//
// When the analyzer is the project's own warm launcher, the work is started before the pass asks
// for it, without waiting for anything: `warm_up` (at start and after each change of directory)
// has a language server made ready for the working directory, and `prepare_delay_ms` after each
// change the editor's text is handed over to be analysed during the rest of the pause. The pass
// itself is unchanged; it finds its report made when nothing has changed since.
class Analyzer : public QObject
{
    Q_OBJECT

public:
    static constexpr int delay_ms = 1200;
    // Short: the language server takes about a second to check a few thousand lines, and that
    // must fit into the pause before the pass. Most gaps between a typist's keys are longer than
    // this anyway; it spares the checks of bursts, such as a held key.
    static constexpr int prepare_delay_ms = 100;
    // The longest a pass may take before it is taken for one that hangs. Nobody waits for a pass,
    // but the next one waits for it; the warm launcher answers within about half of this even
    // when its service does not (it asks the command line after 30 seconds).
    static constexpr int time_limit_ms = AnalysisProtocol::pass_time_limit_ms;

    // The analyzer configured for this build: the program chosen when building, or else the warm
    // analyzer helper, at its place relative to this program's folder (the same in the build
    // tree and in an installed tree).
    static QString default_command();

    explicit Analyzer(QString command = default_command(), QObject *parent = nullptr);
    ~Analyzer() override;

    // Gives `editor` its `analysis_timer` and restarts it on every change of the text.
    void attach(QPlainTextEdit *editor);

    // Replaces `time_limit_ms` for this analyzer's passes (tests that run the real analyzer on a
    // busy machine give it longer).
    void set_time_limit_ms(int limit_ms);

    // Whether the analyzer is the warm launcher, which takes work ahead of the pass.
    bool works_ahead() const;
    // Has the warm launcher get a language server ready for the working directory.
    void warm_up();
    // Hands the editor's text over to the warm launcher now, to be analysed ahead of the passes
    // that will ask for it: for a text that has just come in, such as a file opened, whose first
    // checks take the language server longest. Does nothing for another analyzer, nor for a text
    // larger than the service takes (AnalysisProtocol::max_text_bytes in UTF-8), as the hand-over
    // 100 ms after each change does not either.
    void prepare_now(QPlainTextEdit *editor);

    // Starts a pass over the editor's text, or, while another pass runs, has it start once that
    // one has ended; returns at once.
    void run_analysis(QPlainTextEdit *editor);
    // Whether a pass is running.
    bool analysing() const;

    using Output = AnalysisPass::Output;
    // Runs the analyzer on `code` as a pass does and waits for its output while the event loop
    // goes on, input included (for programs that drive the analyzer without a window to type in).
    Output analyze_code(const QString &code);

    // Installs one band per reported line in place of the editor's earlier bands. A reported line
    // is a line of the text (a block), however many screen lines it wraps into; with `lines`, a
    // line of the text they follow, wherever it stands now. Returns an empty string, or why
    // `output_json` is not a report ("its report is …"; the bands are then left alone). Elements
    // without a usable line number, or whose line is gone, are skipped.
    static QString show_diagnostics(QPlainTextEdit *editor, const QString &output_json,
                                    const LineTracker *lines = nullptr);

signals:
    void failed(const QString &message);
    // Something the analyzer tells the user (its warm service cannot check, say).
    void told(const QString &message);
    // A pass of `editor` ended with its report shown, or with a failure (told through `failed`
    // when it is the first in a row). Not emitted for a pass whose tab was closed.
    void analysis_done(QPlainTextEdit *editor);

private:
    void start_pass(QPlainTextEdit *editor);
    void pass_ended(const Output &output);
    void end_pass_of_closed_tab();
    void start_due_pass();
    void prepare(QPlainTextEdit *editor);
    void start_helper(const QStringList &arguments, const QByteArray &input = QByteArray());

    QString command;
    int time_limit = time_limit_ms;
    bool failure_reported = false;
    AnalysisPass *pass = nullptr;                // the pass running, if any
    QPointer<QPlainTextEdit> analysed;           // its editor
    std::unique_ptr<LineTracker> analysed_lines; // the lines of its text, through the edits since
    QList<QPointer<QPlainTextEdit>> due;         // editors whose pass waits for the one running
    QSet<QString> told_notices;                  // what the analyzer said, told once each
};
