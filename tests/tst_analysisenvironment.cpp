/*
 * Checks which environment variables AnalysisEnvironment counts as deciding, and how a caller's
 * set of them turns into a key and an environment. A table feeds names to decides(), one row at a
 * time. A separate case takes this process's variables as a JSON object, changes one entry, and
 * compares the resulting keys and environments.
 */
#include "analyzer/analysisenvironment.h"

#include <QTest>

// Which of a caller's variables decide the language server's answers, and so whether two callers
// share one.
class tst_AnalysisEnvironment : public QObject
{
    Q_OBJECT

private slots:
    void variablesThatDecide_data();
    void variablesThatDecide();
    void callerVariablesReplaceTheServicesOwn();
};

void tst_AnalysisEnvironment::variablesThatDecide_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("decides");

    QTest::newRow("the program search path") << "PATH" << true;
    QTest::newRow("the home folder") << "HOME" << true;
    QTest::newRow("a virtual environment") << "VIRTUAL_ENV" << true;
    QTest::newRow("Python's search path") << "PYTHONPATH" << true;
    QTest::newRow("Python's user base") << "PYTHONUSERBASE" << true;
    QTest::newRow("pyenv's version") << "PYENV_VERSION" << true;
    QTest::newRow("pyenv's folder") << "PYENV_ROOT" << true;
    QTest::newRow("asdf's version") << "ASDF_PYTHON_VERSION" << true;
    QTest::newRow("mise's version") << "MISE_PYTHON_VERSION" << true;
    QTest::newRow("conda's environment") << "CONDA_DEFAULT_ENV" << true;
    QTest::newRow("the Windows launcher's choice") << "PY_PYTHON" << true;
    QTest::newRow("the display") << "DISPLAY" << false;
    QTest::newRow("the language") << "LANG" << true;
    QTest::newRow("the messages' language") << "LC_MESSAGES" << true;
    QTest::newRow("every category's language") << "LC_ALL" << true;
    QTest::newRow("the languages in order") << "LANGUAGE" << true;
    QTest::newRow("an editor's language") << "VSCODE_NLS_CONFIG" << true;
    QTest::newRow("the collation") << "LC_COLLATE" << false;
    // A match on the end of the name, or anywhere inside it, would wrongly accept this one.
    QTest::newRow("a name that only ends like one") << "MY_PYTHONPATH" << false;
}

void tst_AnalysisEnvironment::variablesThatDecide()
{
    QFETCH(QString, name);
    QFETCH(bool, decides);
    // The class qualifier is needed: the fetched bool has the same name as the function.
    QCOMPARE(AnalysisEnvironment::decides(name), decides);
}

// A caller's version manager variable keys a language server of its own and reaches its
// environment; one the caller does not have is not taken from the service's own.
void tst_AnalysisEnvironment::callerVariablesReplaceTheServicesOwn()
{
    // Must be set before the snapshot below, which reads it from the process environment.
    qputenv("PYENV_VERSION", "3.11.7");
    QJsonObject caller = AnalysisEnvironment::of_this_process();
    QCOMPARE(caller.value(QLatin1String("PYENV_VERSION")).toString(), QStringLiteral("3.11.7"));
    QVERIFY(!caller.contains(QLatin1String("DISPLAY")));
    const QString own_key = AnalysisEnvironment::key(caller);

    // The process still holds 3.11.7, so finding 3.12.1 below shows that the caller's value won.
    caller.insert(QStringLiteral("PYENV_VERSION"), QStringLiteral("3.12.1"));
    QVERIFY(AnalysisEnvironment::key(caller) != own_key);
    QCOMPARE(AnalysisEnvironment::for_caller(caller).value(QStringLiteral("PYENV_VERSION")),
             QStringLiteral("3.12.1"));

    caller.remove(QStringLiteral("PYENV_VERSION"));
    // Having no value must give another key than 3.11.7 did, just as a different value does.
    QVERIFY(AnalysisEnvironment::key(caller) != own_key);
    QVERIFY(!AnalysisEnvironment::for_caller(caller).contains(QStringLiteral("PYENV_VERSION")));
    // Unset only after the check above, which proves something only while the process itself still
    // has the variable.
    qunsetenv("PYENV_VERSION");
}

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_AnalysisEnvironment)
#include "tst_analysisenvironment.moc"
