// Another IDE window for the tests: runs diagnostics passes of the analyzer given as the first
// argument on the text given as the second, as many as the third says, in the working directory,
// and exits with the number of passes whose report was not the text it wrote.
#include "common/sourcetext.h"
#include "diagnostics/analyzer.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 4)
        return 255;
    Analyzer analyzer(arguments.at(1));
    int crossed = 0;
    for (int pass = 0; pass < arguments.at(3).toInt(); ++pass) {
        const Analyzer::Output output = analyzer.analyze_code(arguments.at(2));
        crossed += SourceText::decode(output.report.toUtf8()) != arguments.at(2) ? 1 : 0;
    }
    return crossed;
}
