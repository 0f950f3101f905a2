/*
 * Hands the arguments after the program name to the launcher.
 */
#include "analyzer/analyzerlauncher.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    return AnalyzerLauncher::main(QCoreApplication::arguments().mid(1));
}
