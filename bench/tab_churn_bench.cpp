// Whether opening and closing editor tabs gives its memory back.
//
//   QT_QPA_PLATFORM=offscreen build/bench/tab_churn_bench [--rounds N]
//
// Opens a tab holding a few hundred lines of Python and closes it again, N times in a row
// (default 2,000), and prints the resident memory after the first tenth of the rounds and after
// all of them. Memory that a closed tab kept would grow with the number of rounds.
#include "app/ide.h"
#include "bench_common.h"

#include <QApplication>
#include <QFile>
#include <QTabWidget>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const int rounds = Bench::int_option(argc, argv, "--rounds", 2000, 10);

    QString text;
    for (int i = 0; i < 300; ++i)
        text +=
            QStringLiteral("def f_%1(x):  # line %1\n    return print(\"%1\", x) or None\n").arg(i);
    IDE ide;
    ide.show();
    auto *tabs = ide.findChild<QTabWidget *>();
    long after_tenth = 0;
    for (int round = 1; round <= rounds; ++round) {
        ide.new_tab(text, QStringLiteral("churn.py"));
        QCoreApplication::processEvents(); // let the tab be laid out and painted
        ide.close_tab(tabs->count() - 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (round == rounds / 10)
            after_tenth = Bench::resident_kib();
    }
    const long after_all = Bench::resident_kib();
    std::printf("open and close a 600-line tab: %.1f MiB resident after %d rounds, %.1f MiB after "
                "%d (+%.1f MiB)\n",
                after_tenth / 1024.0, rounds / 10, after_all / 1024.0, rounds,
                (after_all - after_tenth) / 1024.0);
    return 0;
}
