#pragma once

#include "diagnostics/folderpasslock.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>

namespace ChildProcess {
class Run;
}

// One run of the analyzer on a text, without holding the thread: takes the folder's turn
// (FolderPassLock, tried again every few milliseconds while another window's pass holds it, for
// FolderPassLock::wait_ms at most), writes the text to temp_analysis.py in the working directory
// (a new regular file, never written through a link of that name), runs
// "ANALYZER temp_analysis.py --outputjson" there, bounded by `time_limit_ms`, and emits `ended`
// once with what came of it, with the lines of its standard error that it wrote for the user
// (AnalysisProtocol::notice_prefix). The turn is held until then.
//
// `abandon` ends the pass at once: the analyzer and everything it started are killed, the turn is
// given back, and `ended` is not emitted. Destroying a pass abandons it.
class AnalysisPass : public QObject
{
    Q_OBJECT

public:
    struct Output
    {
        bool ok = false;
        QString report;           // the analyzer's standard output
        QString error;            // what went wrong, when !ok
        bool stopped = false;     // the analyzer was stopped before it answered
        QStringList notices = {}; // what the analyzer tells the user (see AnalysisProtocol)
        qint64 took_ms = 0;       // from the pass's start, its wait for the folder's turn included
    };

    AnalysisPass(QString command, QString code, int time_limit_ms, QObject *parent = nullptr);
    ~AnalysisPass() override;
    AnalysisPass(const AnalysisPass &) = delete;
    AnalysisPass &operator=(const AnalysisPass &) = delete;

    void start();
    void abandon();

signals:
    void ended(const AnalysisPass::Output &output);

private:
    void try_turn();
    void run_analyzer();
    void finish(const Output &output);

    QString command;
    QString code;
    int time_limit_ms;
    FolderPassLock turn;
    QTimer turn_retry;
    QElapsedTimer waited_for_turn;
    std::unique_ptr<ChildProcess::Run> analyzer;
    bool done = false;
};
