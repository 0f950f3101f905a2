#pragma once

#include <QObject>
#include <QString>

class QPlainTextEdit;

// The diagnostics pass: 1200 ms after the last change in an editor, its text is written to
// temp_analysis.py in the working directory (a new regular file each time, never written through
// a link of that name), the analyzer program runs on it
// ("temp_analysis.py --outputjson") and every line listed in the report's "generalDiagnostics"
// gets a dark red band across the editor. The next pass of the same editor replaces the bands.
//
// While the analyzer runs, the window stays painted and what the user types waits until the pass
// has ended. A pass that fails (the file cannot be written, the analyzer cannot start, prints
// nothing, no report or one larger than 64 MiB, or takes longer than `time_limit_ms`, when it is
// abandoned) leaves the bands as they were and emits `failed` once; further failures stay quiet
// until a pass succeeds again. A pass whose analyzer is stopped (ChildProcess::stop, as when the
// window closes) ends quietly. A pass due while a script or another pass runs waits for it.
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
    // The longest a pass may take: about what a user waits for before giving up on a program.
    // The warm service may go on with the check and answer a later pass from it.
    static constexpr int time_limit_ms = 10000;

    // The analyzer configured for this build: the program chosen when building, or else the warm
    // analyzer helper, at its place relative to this program's folder (the same in the build
    // tree and in an installed tree).
    static QString default_command();

    explicit Analyzer(QString command = default_command(), QObject *parent = nullptr);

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
    // larger than `largest_prepared_text` characters, which the service would not take.
    void prepare_now(QPlainTextEdit *editor);
    static constexpr qsizetype largest_prepared_text = qsizetype(8) * 1024 * 1024;

    void run_analysis(QPlainTextEdit *editor);

    struct Output
    {
        bool ok = false;
        QString report;       // the analyzer's standard output
        QString error;        // what went wrong, when !ok
        bool stopped = false; // the analyzer was stopped before it answered
    };
    Output analyze_code(const QString &code);

    // Installs one band per reported line in place of the editor's earlier bands. A reported line
    // is a line of the text (a block), however many screen lines it wraps into. Returns an empty
    // string, or why `output_json` is not a report ("its report is …"; the bands are then left
    // alone). Elements
    // without a usable line number are skipped.
    static QString show_diagnostics(QPlainTextEdit *editor, const QString &output_json);

signals:
    void failed(const QString &message);

private:
    void prepare(QPlainTextEdit *editor);
    void start_helper(const QStringList &arguments, const QByteArray &input = QByteArray());

    QString command;
    int time_limit = time_limit_ms;
    bool failure_reported = false;
};
