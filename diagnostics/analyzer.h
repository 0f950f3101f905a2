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
// A pass that fails (the file cannot be written, the analyzer cannot start, prints nothing, no
// report or one larger than 64 MiB) leaves the bands as they were and emits `failed` once; further failures stay quiet
// until a pass succeeds again.
class Analyzer : public QObject
{
    Q_OBJECT

public:
    static constexpr int delay_ms = 1200;

    // The analyzer configured for this build: the program chosen when building, or else the warm
    // analyzer helper, at its place relative to this program's folder (the same in the build
    // tree and in an installed tree).
    static QString default_command();

    explicit Analyzer(QString command = default_command(), QObject *parent = nullptr);

    // Gives `editor` its `analysis_timer` and restarts it on every change of the text.
    void attach(QPlainTextEdit *editor);

    void run_analysis(QPlainTextEdit *editor);

    struct Output
    {
        bool ok = false;
        QString report; // the analyzer's standard output
        QString error;  // what went wrong, when !ok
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
    QString command;
    bool failure_reported = false;
};
