#include "analyzer/changejournal.h"
#include "analyzer/pyrightlocation.h"
#include "analyzer/readrecord.h"
#include "tests/filesteps.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

// What a program reads, as the preloaded module notes it in Node.js, against the record's own
// look at the same paths afterwards: what changed since the program read it.
//
// The fixture, in a temporary folder: the root "work" with its configuration, whose extraPaths
// name "../outside" and the hidden ".vendor"; a package "linked" that is a symbolic link to a
// folder outside (on Windows, where QFile::link makes a shortcut, a plain package); "site", which
// stands for the interpreter's site-packages. A small script reads them as the language server
// resolves imports: it lists the folders and reads the modules.
class tst_ReadRecord : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void changes_data();
    void changes();
    void aLaterLookLeavesTheChangeShowing();
    void untrustedWithoutTheModule();
    void notesWhatEachCallNames_data();
    void notesWhatEachCallNames();
    void sameSecondEditOnACoarseClock();
    void aFolderWithoutAListingStaysSo_data();
    void aFolderWithoutAListingStaysSo();
    void notesTheInterpreterSearchPaths();
    void whatTheInterpreterDependsOnShows_data();
    void whatTheInterpreterDependsOnShows();
    void aFifoIsLookedAtWithoutBeingOpened();

private:
    bool read_fixture(const QString &log) const;
    bool run_with_hook(const QString &script, const QString &log) const;
    QString account() const;

    std::unique_ptr<QTemporaryDir> top;
};

void tst_ReadRecord::init()
{
    top = std::make_unique<QTemporaryDir>();
    QVERIFY(top->isValid());
    apply_file_steps(
        QDir(top->path()),
        {"write work/pyrightconfig.json={\"extraPaths\": [\"../outside\", \".vendor\"]}",
         "write work/a.py=from . import b\nx = 1\n", "write work/b.py=y = 2\n",
         "write work/pkg/__init__.py=", "write work/pkg/m.pyi=z: int\n",
         "write work/unreached.py=u = 1\n", "write work/.vendor/hid.py=h = 1\n",
         "write outside/ex.py=e = 1\n", "write elsewhere/linkedpkg/mod.py=l = 1\n", "mkdir site",
         "mkdir runtime"});
#ifdef Q_OS_UNIX
    QVERIFY(QFile::link(top->filePath(QStringLiteral("elsewhere/linkedpkg")),
                        top->filePath(QStringLiteral("work/linked"))));
#else
    apply_file_steps(QDir(top->path()), {"write work/linked/mod.py=l = 1\n"});
#endif
}

// Runs Node.js with the preloaded module on a script that lists the folders and reads the
// modules of the fixture, as the language server does when it resolves the imports.
bool tst_ReadRecord::read_fixture(const QString &log) const
{
    const QString script = QStringLiteral(
        "for (const d of ['work', 'work/pkg', 'work/.vendor', 'work/linked', 'outside', 'site'])\n"
        "  fs.readdirSync(d, {withFileTypes: true});\n"
        "for (const f of ['work/a.py', 'work/b.py', 'work/pkg/__init__.py', 'work/pkg/m.pyi',\n"
        "                 'work/.vendor/hid.py', 'outside/ex.py', 'work/linked/mod.py',\n"
        "                 'work/pyrightconfig.json'])\n"
        "  fs.readFileSync(f, 'utf8');\n"
        "fs.existsSync('work/c.py'); fs.existsSync('site/installed');\n");
    return run_with_hook(script, log);
}

// Runs `script` (an async function's body) with Node.js in the fixture's folder, with the preloaded
// module noting into `log`.
bool tst_ReadRecord::run_with_hook(const QString &script, const QString &log) const
{
    const QString hook = ReadRecord::write_hook(top->filePath(QStringLiteral("runtime")));
    if (hook.isEmpty())
        return false;
    QProcess node;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NODE_OPTIONS"),
                       QStringLiteral("--require \"%1\"").arg(hook));
    // As the service does: the module compares native paths.
    environment.insert(QStringLiteral("QUILLMERE_READ_LOG"), QDir::toNativeSeparators(log));
    // and names the folder that the command line would run in, the root "work".
    environment.insert(QStringLiteral("QUILLMERE_WORKING_DIRECTORY"),
                       QDir::toNativeSeparators(top->filePath(QStringLiteral("work"))));
    node.setProcessEnvironment(environment);
    node.setWorkingDirectory(top->path());
    node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    node.start(PyrightLocation::node(),
               {QStringLiteral("-e"),
                QStringLiteral("const fs = require('fs'), url = require('url');\n"
                               "(async () => {\n%1\n})().catch((e) => { console.error(e); "
                               "process.exit(1); });")
                    .arg(script)});
    return node.waitForFinished(-1) && node.exitStatus() == QProcess::NormalExit &&
           node.exitCode() == 0;
}

void tst_ReadRecord::changes_data()
{
    QTest::addColumn<QStringList>("change");
    QTest::addColumn<QStringList>("files");   // read as files, still files, another content
    QTest::addColumn<QStringList>("others");  // appeared, went, a listing not known by name
    QTest::addColumn<QStringList>("added");   // names that a listing gained
    QTest::addColumn<QStringList>("removed"); // and lost

    const QStringList none;
    QTest::newRow("nothing") << none << none << none << none << none;
    QTest::newRow("a module edited") << QStringList{"write work/a.py=x = '1'\n"}
                                     << QStringList{"work/a.py"} << none << none << none;
    QTest::newRow("same size and time") << QStringList{"same work/b.py=y = 3\n"}
                                        << QStringList{"work/b.py"} << none << none << none;
    QTest::newRow("a stub in a package") << QStringList{"write work/pkg/m.pyi=z: str\n"}
                                         << QStringList{"work/pkg/m.pyi"} << none << none << none;
    QTest::newRow("a module not read")
        << QStringList{"write work/unreached.py=u = 2\n"} << none << none << none << none;
    QTest::newRow("a file that is no module")
        << QStringList{"write work/notes.txt=hello"} << none << none << none << none;
    QTest::newRow("a temporary file beside the analysed one")
        << QStringList{"write work/temp_analysis.py.Ab12Cd=x", "write work/temp_analysis.py.lock=1"}
        << none << none << none << none;
    QTest::newRow("the editor's own file written there first")
        << QStringList{"write work/temp_analysis.py=x = 1\n"} << none << none << none << none;
    QTest::newRow("extraPaths outside the root")
        << QStringList{"write outside/ex.py=e = '1'\n"} << QStringList{"outside/ex.py"} << none
        << none << none;
    QTest::newRow("a hidden folder") << QStringList{"write work/.vendor/hid.py=h = '1'\n"}
                                     << QStringList{"work/.vendor/hid.py"} << none << none << none;
#ifdef Q_OS_UNIX
    QTest::newRow("a package that is a symbolic link")
        << QStringList{"write elsewhere/linkedpkg/mod.py=l = '1'\n"}
        << QStringList{"work/linked/mod.py"} << none << none << none;
#endif
    QTest::newRow("a module added") << QStringList{"write work/c.py="} << none
                                    << QStringList{"work/c.py"} << QStringList{"work/c.py"} << none;
    QTest::newRow("a module with a non-ASCII name added")
        << QStringList{"write work/\u00e9t\u00e9.py="} << none << none
        << QStringList{"work/\u00e9t\u00e9.py"} << none;
    QTest::newRow("a module removed")
        << QStringList{"remove work/b.py"} << none << QStringList{"work/b.py"} << none
        << QStringList{"work/b.py"};
    QTest::newRow("an empty folder: a namespace package")
        << QStringList{"mkdir work/ns"} << none << none << QStringList{"work/ns"} << none;
    QTest::newRow("folders no import can name")
        << QStringList{"mkdir work/my-project", "mkdir work/New folder", "mkdir work/2024",
                       "write work/draft 2.py=d = 1\n"}
        << none << none << none << none;
    QTest::newRow("a stub package") << QStringList{"mkdir work/extra-stubs"} << none << none
                                    << QStringList{"work/extra-stubs"} << none;
    QTest::newRow("a compiled module")
        << QStringList{"write work/fast.cpython-311-x86_64-linux-gnu.so=\x7f"
                       "ELF"}
        << none << none << QStringList{"work/fast.cpython-311-x86_64-linux-gnu.so"} << none;
    QTest::newRow("a package installed into site-packages")
        << QStringList{"write site/installed/__init__.py=", "mkdir site/installed-1.0.dist-info"}
        << none << QStringList{"site/installed"} << QStringList{"site/installed"} << none;
    QTest::newRow("a search path entry added")
        << QStringList{"write site/extra.pth=/somewhere\n"} << none << none
        << QStringList{"site/extra.pth"} << none;
    QTest::newRow("the configuration edited")
        << QStringList{"write work/pyrightconfig.json={\"extraPaths\": []}"}
        << QStringList{"work/pyrightconfig.json"} << none << none << none;
}

void tst_ReadRecord::changes()
{
    QFETCH(QStringList, change);
    QFETCH(QStringList, files);
    QFETCH(QStringList, others);
    QFETCH(QStringList, added);
    QFETCH(QStringList, removed);

    const QString log = top->filePath(QStringLiteral("runtime/reads.log"));
    QVERIFY(read_fixture(log));
    ReadRecord record(log);
    QVERIFY(record.take_new());
    QVERIFY(record.size() > 10);
    QCOMPARE(record.check({}).files, QStringList()); // the module and the record agree
    QCOMPARE(record.check({}).others, QStringList());
    // A journal of the folders' changes, as a language server's has it from its first look.
    ChangeJournal journal;
    for (const QString &folder : record.folders_taken_in())
        journal.watch(folder);
    journal.take_changed();
    QVERIFY(record.check({}, &journal).empty());
    apply_file_steps(QDir(top->path()), change);
    const ReadRecord::Changes changes = record.check({});
    // The journal hides no change: what it says has changed is looked at, and that is all.
    journal.take_changed();
    const ReadRecord::Changes journalled = record.check({}, &journal);
    QCOMPARE(journalled.files, changes.files);
    QCOMPARE(journalled.others, changes.others);
    QCOMPARE(journalled.added, changes.added);
    QCOMPARE(journalled.removed, changes.removed);
    const auto paths = [this](const QStringList &names) {
        QStringList paths;
        for (const QString &name : names)
            paths.append(top->filePath(name));
        paths.sort();
        return paths;
    };
    QCOMPARE(changes.files, paths(files));
    QCOMPARE(changes.others, paths(others));
    QCOMPARE(changes.added, paths(added));
    QCOMPARE(changes.removed, paths(removed));
    // A document whose text comes with each question is left out.
    QSet<QString> documents;
    for (const QString &path : paths(files) + paths(others))
        documents.insert(path);
    const ReadRecord::Changes without_documents = record.check(documents);
    QCOMPARE(without_documents.files, QStringList());
    QCOMPARE(without_documents.others, QStringList());
    // Once told, the record takes what is there now as known.
    for (const QString &path : paths(added) + paths(removed)) {
        record.accept(path);
        record.accept_listing(QFileInfo(path).path());
    }
    QCOMPARE(record.check(documents).empty(), true);
}

// A program that looks at a path again after it changed (a stat after an edit, the content read
// before it) has not told that it read the path again: the change shows until the record is told
// that the program knows it, after which the program's next looks agree with the record.
void tst_ReadRecord::aLaterLookLeavesTheChangeShowing()
{
    const QString log = top->filePath(QStringLiteral("runtime/reads.log"));
    QVERIFY(read_fixture(log));
    ReadRecord record(log);
    QVERIFY(record.take_new());
    apply_file_steps(QDir(top->path()), {"write work/a.py=x = 'changed'\n", "write work/c.py="});
    QVERIFY(read_fixture(log));
    QVERIFY(record.take_new());
    const ReadRecord::Changes changes = record.check({});
    QCOMPARE(changes.files, QStringList{top->filePath(QStringLiteral("work/a.py"))});
    QCOMPARE(changes.added, QStringList{top->filePath(QStringLiteral("work/c.py"))});

    record.accept(top->filePath(QStringLiteral("work/a.py")));
    record.accept(top->filePath(QStringLiteral("work/c.py")));
    record.accept_listing(top->filePath(QStringLiteral("work")));
    QVERIFY(read_fixture(log));
    QVERIFY(record.take_new());
    QVERIFY2(record.check({}).empty(), qPrintable(record.check({}).others.join(' ')));
}

// A log the module never wrote (it was not loaded) leaves the record untrusted.
void tst_ReadRecord::untrustedWithoutTheModule()
{
    ReadRecord missing(top->filePath(QStringLiteral("runtime/none.log")));
    QVERIFY(!missing.take_new());
    QFile log(top->filePath(QStringLiteral("runtime/other.log")));
    QVERIFY(log.open(QIODevice::WriteOnly));
    log.write("F\tabsent\t/somewhere\n");
    log.close();
    ReadRecord unannounced(log.fileName());
    QVERIFY(!unannounced.take_new());
}

// Each file system call the language server may use, and what the preloaded module notes of it:
// the kind of note, what it found, and the path below the fixture (one line each, in order).
void tst_ReadRecord::notesWhatEachCallNames_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QStringList>("notes");

    const QString a = QStringLiteral("F file work/a.py");
    QTest::newRow("statSync") << "fs.statSync('work/a.py');" << QStringList{a};
    QTest::newRow("lstatSync of a folder")
        << "fs.lstatSync('work/pkg');" << QStringList{"F dir work/pkg"};
    QTest::newRow("existsSync of nothing")
        << "fs.existsSync('work/none.py');" << QStringList{"F absent work/none.py"};
    QTest::newRow("accessSync") << "fs.accessSync('work/b.py');" << QStringList{"F file work/b.py"};
    QTest::newRow("readFileSync through a file URL")
        << "fs.readFileSync(url.pathToFileURL('work/a.py'));" << QStringList{a};
    QTest::newRow("statSync through a Buffer")
        << "fs.statSync(Buffer.from('work/a.py'));" << QStringList{a};
    QTest::newRow("realpathSync.native")
        << "fs.realpathSync.native('work/a.py');" << QStringList{a};
    QTest::newRow("readFile with a callback")
        << "await new Promise((done) => fs.readFile('work/a.py', done));" << QStringList{a};
    QTest::newRow("promises.stat") << "await fs.promises.stat('work/a.py');" << QStringList{a};
    QTest::newRow("readdirSync") << "fs.readdirSync('work');" << QStringList{"D listing work"};
    QTest::newRow("promises.readdir")
        << "await fs.promises.readdir('work/pkg');" << QStringList{"D listing work/pkg"};
    QTest::newRow("opendirSync") << "fs.opendirSync('work').closeSync();"
                                 << QStringList{"D listing work"};
    QTest::newRow("readdirSync of nothing")
        << "try { fs.readdirSync('work/none'); } catch (e) {}" << QStringList{"D absent work/none"};
    QTest::newRow("the same look twice is noted once")
        << "fs.statSync('work/a.py'); fs.readFileSync('work/a.py');" << QStringList{a};
    QTest::newRow("what changed between two looks is noted again")
        << "fs.existsSync('work/c.py'); fs.writeFileSync('work/c.py', ''); "
           "fs.statSync('work/c.py');"
        << QStringList{"F absent work/c.py", "F file+sha1 work/c.py"};
    QTest::newRow("a file descriptor names no path")
        << "fs.readFileSync(fs.openSync('work/a.py', 'r'));" << QStringList{a};
    QTest::newRow("what is in the log's folder is left out")
        << "fs.readFileSync('runtime/read-hook.js');" << QStringList();
}

void tst_ReadRecord::notesWhatEachCallNames()
{
    QFETCH(QString, call);
    QFETCH(QStringList, notes);

    const QString log = top->filePath(QStringLiteral("runtime/reads.log"));
    QVERIFY(run_with_hook(call, log));
    QFile noted(log);
    QVERIFY(noted.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = noted.readAll().split('\n');
    QVERIFY(lines.first().startsWith("H\tloaded\t"));
    QStringList found;
    for (const QByteArray &line : lines.mid(1)) {
        const QStringList fields = QString::fromUtf8(line).split(QLatin1Char('\t'));
        if (fields.size() != 3)
            continue;
        const QString path = QDir(top->path()).relativeFilePath(fields.at(2));
        if (path.startsWith(QLatin1String(".."))) // Node.js's own looks, outside the fixture
            continue;
        QString what = fields.at(1).section(QLatin1Char(' '), 0, 0);
        if (fields.at(0) == QLatin1String("D") && what.size() == 40)
            what = QStringLiteral("listing");
        // A file is noted with its content's digest while its times are recent; the rows can
        // count on that only for a file the call itself has just written.
        const QString digest = fields.at(1).section(QStringLiteral(" sha1:"), 1);
        if (!digest.isEmpty()) {
            QFile content(fields.at(2));
            QVERIFY(content.open(QIODevice::ReadOnly));
            QCOMPARE(digest,
                     QCryptographicHash::hash(content.readAll(), QCryptographicHash::Sha1).toHex());
            if (path == QLatin1String("work/c.py"))
                what += QStringLiteral("+sha1");
        }
        found.append(fields.at(0) + QLatin1Char(' ') + what + QLatin1Char(' ') + path);
    }
    QCOMPARE(found, notes);
}

// On a file system that keeps whole seconds, a module edited to the same size within the second
// it was read keeps its inode, size and times: only its content tells. The test makes such a file
// system (an ext4 with 128-byte inodes, on a loop device) when it may.
void tst_ReadRecord::sameSecondEditOnACoarseClock()
{
#ifndef Q_OS_LINUX
    QSKIP("a loop-mounted ext4 is made on Linux only");
#else
    const QString image = top->filePath(QStringLiteral("coarse.img"));
    const QString mounted = top->filePath(QStringLiteral("coarse"));
    QVERIFY(QDir().mkpath(mounted));
    const auto run = [](const QString &program, const QStringList &arguments) {
        QProcess process;
        process.start(program, arguments);
        return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    };
    {
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(qint64(8) * 1024 * 1024));
    }
    if (!run(QStringLiteral("mkfs.ext4"),
             {QStringLiteral("-q"), QStringLiteral("-I"), QStringLiteral("128"), image}) ||
        !run(QStringLiteral("mount"),
             {QStringLiteral("-o"), QStringLiteral("loop"), image, mounted}))
        QSKIP("cannot make a whole-second file system here (mkfs.ext4 and mount -o loop, as root)");
    const auto unmount = qScopeGuard([&] { run(QStringLiteral("umount"), {mounted}); });

    const QString module = mounted + QStringLiteral("/m.py");
    const auto write = [&module](const QByteArray &content) {
        QFile file(module);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               file.write(content) == content.size();
    };
    const auto base = [](const QString &identity) { return identity.section(" sha1:", 0, 0); };
    // The edit must come within the second of the look: tried again when a second began between.
    bool same_second = false;
    for (int attempt = 0; attempt < 20 && !same_second; ++attempt) {
        QVERIFY(write("x = 1\n"));
        const QString read = ReadRecord::identity_of(module);
        const QString log = top->filePath(QStringLiteral("runtime/coarse.log"));
        QFile::remove(log);
        QFile noted(log);
        QVERIFY(noted.open(QIODevice::WriteOnly));
        noted.write(QStringLiteral("H\tloaded\t1\nF\t%1\t%2\n").arg(read, module).toUtf8());
        noted.close();
        ReadRecord record(log);
        QVERIFY(record.take_new());
        QVERIFY(write("x = 2\n"));
        same_second = base(ReadRecord::identity_of(module)) == base(read);
        if (same_second)
            QCOMPARE(record.check({}).files, QStringList{module});
    }
    QVERIFY2(same_second, "no edit came within the second of its look");
#endif
}

void tst_ReadRecord::aFolderWithoutAListingStaysSo_data()
{
    QTest::addColumn<QString>("folder");
    QTest::newRow("a folder that is not there") << QStringLiteral("work/none");
#ifdef Q_OS_UNIX
    QTest::newRow("a folder that can be entered but not listed") << QStringLiteral("work/closed");
#endif
}

// A listing that found nothing and still finds nothing is no change: neither a folder that is not
// there, nor one that cannot be listed (a root the user may enter but not read, which the language
// server lists first of all).
void tst_ReadRecord::aFolderWithoutAListingStaysSo()
{
    QFETCH(QString, folder);
    const QString path = top->filePath(folder);
    if (folder == QLatin1String("work/closed")) {
        QVERIFY(QDir().mkpath(path));
        QVERIFY(QFile::setPermissions(path, QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther));
        if (QDir(path).isReadable())
            QSKIP("this user lists every folder (root does)");
    }
    const QString log = top->filePath(QStringLiteral("runtime/reads.log"));
    QVERIFY(run_with_hook(QStringLiteral("try { fs.readdirSync('%1'); } catch (e) {}").arg(folder),
                          log));
    ReadRecord record(log);
    QVERIFY(record.take_new());
    QCOMPARE(record.size(), 1);
    QVERIFY(record.check({}).empty());
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) ||
            !QFileInfo::exists(path));
}

// The search paths that an interpreter gives the program (a JSON object with `path` and `prefix`,
// as Pyright asks for them) are noted, all of them should it ask more than once, with the folders
// the interpreter would search once they are there: its site-packages folders (asked of the same
// interpreter) and the folders that .pth files in them name. Nothing else a child program prints
// is. The interpreter here is a script that answers its `-c` code with the code itself, or with
// site-packages folders ("site" and "userbase/site") when asked for them.
// A stand-in interpreter, run by Node.js: it answers a probe (a script that prints JSON) with the
// JSON written after the script's first line, and the module's own question about the
// interpreter with "account.json"; it notes the folder it was asked in in "asked-in.txt".
static const char stand_in_interpreter[] =
    "write interpreter.js=const fs = require('fs'), code = process.argv[3];\n"
    "fs.appendFileSync(__dirname + '/asked-in.txt', process.cwd() + '\\n');\n"
    "process.stdout.write(code.includes('getusersitepackages') ?\n"
    "    fs.readFileSync(__dirname + '/account.json', 'utf8') :\n"
    "    code.slice(code.indexOf('\\n') + 1));\n";

// The step that writes the stand-in's account of itself, in absolute paths as Python gives them:
// its executable "bin/python3", the site-packages folders "site" and "userbase/site", and the
// module it ran at start-up, "startup/sitecustomize.py".
QString tst_ReadRecord::account() const
{
    const QDir folder(top->path());
    return QStringLiteral("write account.json={\"executable\": \"%1\", \"sites\": [\"%2\", "
                          "\"%3\"], \"ran\": [\"%4\"]}")
        .arg(folder.filePath(QStringLiteral("bin/python3")),
             folder.filePath(QStringLiteral("site")),
             folder.filePath(QStringLiteral("userbase/site")),
             folder.filePath(QStringLiteral("startup/sitecustomize.py")));
}

// Probes as the language server makes them, once it has moved into a folder of its own, with
// PYENV_ROOT and ASDF_DATA_DIR set: the search paths in the root (twice, and once without a prefix,
// which is no such answer), the version without naming a folder (an array), and an answer that is
// not JSON.
static const char probes[] =
    "const cp = require('child_process'), path = require('path');\n"
    "const top = process.cwd();\n"
    "process.chdir('runtime');\n"
    "const say = (answer, cwd) => cp.execFileSync(process.execPath,\n"
    "    [path.join(top, 'interpreter.js'), '-c', 'json.dump(...)\\n' + JSON.stringify(answer)],\n"
    "    {cwd, encoding: 'utf8',\n"
    "     env: {...process.env, PYENV_ROOT: path.join(top, 'pyenv'),\n"
    "           ASDF_DATA_DIR: path.join(top, 'asdf')}});\n"
    "const root = path.join(top, 'work');\n"
    "say({path: [path.join(top, 'site'), ' ', ''], prefix: '/usr'}, root);\n"
    "say({path: [path.join(top, 'outside')]}, root);\n"
    "say({path: [path.join(top, 'work/../work'), path.join(top, 'site')], prefix: '/usr'}, root);\n"
    "say([3, 11, 7, 'final', 0]);\n"
    "say('not json', root);\n";

// The interpreter's search paths, with the site-packages folders it would add once they exist
// and the folders its .pth files name, are noted (the union of every answer).
void tst_ReadRecord::notesTheInterpreterSearchPaths()
{
    const QString log = top->filePath(QStringLiteral("runtime/reads.log"));
    QVERIFY(run_with_hook(QStringLiteral("fs.statSync('work/a.py');"), log));
    ReadRecord record(log);
    QVERIFY(record.take_new());
    QVERIFY(!record.search_paths()); // not seen asking

    apply_file_steps(QDir(top->path()),
                     {"write site/extra.pth=# a comment\nimport os\n../elsewhere\n\n",
                      stand_in_interpreter, account()});
    QVERIFY(run_with_hook(QString::fromLatin1(probes), log));
    QVERIFY(record.take_new());
    QVERIFY(record.search_paths());
    QStringList found = *record.search_paths();
    found.sort();
    QStringList expected;
    for (const char *name : {"elsewhere", "site", "userbase/site", "work"})
        expected.append(top->filePath(QLatin1String(name)));
    QCOMPARE(found, expected);
    QVERIFY(record.check({}).empty());
    // The question that names no folder was asked in the folder the command line would run in,
    // not where the program started or has moved to.
    QFile asked_in(top->filePath(QStringLiteral("asked-in.txt")));
    QVERIFY(asked_in.open(QIODevice::ReadOnly));
    QSet<QString> folders;
    for (const QString &folder :
         QString::fromUtf8(asked_in.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        folders.insert(QDir(folder.trimmed()).canonicalPath());
    QCOMPARE(folders, QSet<QString>{QDir(top->filePath(QStringLiteral("work"))).canonicalPath()});

    QFile noted(log);
    QVERIFY(noted.open(QIODevice::Append));
    noted.write("S\t[\"unfinished\t/usr/bin/python3\n");
    noted.close();
    QVERIFY(!record.take_new()); // a note that cannot be read
}

void tst_ReadRecord::whatTheInterpreterDependsOnShows_data()
{
    QTest::addColumn<QStringList>("change");
    QTest::addColumn<QString>("path"); // what the record tells of, as what the interpreter's
                                       // answers depend on, or else as a name added

    QTest::newRow("the user's site-packages created, as by a first pip install --user")
        << QStringList{"mkdir userbase/site"} << "userbase/site";
    QTest::newRow("a folder a .pth file names created") << QStringList{"mkdir later"} << "later";
    QTest::newRow("a .pth file edited")
        << QStringList{"write site/extra.pth=../outside\n"} << "site/extra.pth";
    QTest::newRow("a .pth file added, in a search path nothing looked into")
        << QStringList{"write site/new.pth=../outside\n"} << "site/new.pth";
    QTest::newRow("a start-up module edited")
        << QStringList{"write startup/sitecustomize.py=import sys; sys.path.append('x')\n"}
        << "startup/sitecustomize.py";
    QTest::newRow("the executable replaced")
        << QStringList{"write bin/python3=#!new\n"} << "bin/python3";
    QTest::newRow("a virtual environment's settings beside it")
        << QStringList{"write bin/pyvenv.cfg=home = /usr\n"} << "bin/pyvenv.cfg";
    QTest::newRow("a version file in the root")
        << QStringList{"write work/.python-version=3.12\n"} << "work/.python-version";
    QTest::newRow("a version file above the root")
        << QStringList{"write .tool-versions=python 3.12.1\n"} << ".tool-versions";
    QTest::newRow("the version manager's global choice")
        << QStringList{"write pyenv/version=3.12.1\n"} << "pyenv/version";
    QTest::newRow("the version a version file names, installed after")
        << QStringList{"mkdir pyenv/versions/3.12.1"} << "pyenv/versions/3.12.1";
    QTest::newRow("the version a .tool-versions line names, installed after")
        << QStringList{"mkdir asdf/installs/python/3.13.0"} << "asdf/installs/python/3.13.0";
    // A name that is no installed version is a prefix: the newest installed that it starts is
    // chosen ("3.12" for 3.12.9), so any version installed where the named ones are chosen from
    // may be the one.
    QTest::newRow("another version installed among pyenv's")
        << QStringList{"mkdir pyenv/versions/3.12.9"} << "pyenv/versions";
    QTest::newRow("another version installed among asdf's")
        << QStringList{"mkdir asdf/installs/python/3.13.5"} << "asdf/installs/python";
}

// Everything the interpreter's answers depend on is noted, whether it is there or not, and a
// change in it is told apart from the rest.
void tst_ReadRecord::whatTheInterpreterDependsOnShows()
{
    QFETCH(QStringList, change);
    QFETCH(QString, path);
    apply_file_steps(QDir(top->path()),
                     {"write site/extra.pth=# a comment\nimport os\n../later\n\n",
                      stand_in_interpreter, account(), "write bin/python3=#!old\n",
                      "write startup/sitecustomize.py=\n", "mkdir pyenv",
                      "write work/.python-version=3.12.1\n",
                      "write work/.tool-versions=nodejs 22.1.0\npython 3.13.0 3.11.7\n"});
    const QString log = top->filePath(QStringLiteral("runtime/reads.log"));
    QVERIFY(run_with_hook(QString::fromLatin1(probes), log));
    ReadRecord record(log);
    QVERIFY(record.take_new());
    QVERIFY(record.check({}).empty());

    apply_file_steps(QDir(top->path()), change);
    const ReadRecord::Changes changes = record.check({});
    QVERIFY2(changes.environment.contains(top->filePath(path)) ||
                 changes.added.contains(top->filePath(path)),
             qPrintable(changes.environment.join(QLatin1Char(' '))));
    QVERIFY(changes.files.isEmpty());
}

// A FIFO where a module was looked for (mkfifo pipe.py) is noted, and looked at again, without
// being opened, by the module in the language server and by the record: opening one waits for a
// writer, and its content is nothing to compare. Should anything open it, a writer lets it go
// after a while.
void tst_ReadRecord::aFifoIsLookedAtWithoutBeingOpened()
{
#ifndef Q_OS_UNIX
    QSKIP("makes a FIFO");
#else
    const QString fifo = top->filePath(QStringLiteral("work/pipe.py"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QProcess writer;
    writer.start(QStringLiteral("sh"),
                 {QStringLiteral("-c"), QStringLiteral("sleep 30; : > \"$0\""), fifo});
    QVERIFY(writer.waitForStarted());
    const auto stop_writer = qScopeGuard([&] {
        writer.kill();
        writer.waitForFinished();
    });
    const QString log = top->filePath(QStringLiteral("runtime/reads.log"));
    QVERIFY(run_with_hook(QStringLiteral("fs.existsSync('work/pipe.py');"), log));
    QFile noted(log);
    QVERIFY(noted.open(QIODevice::ReadOnly));
    QVERIFY2(noted.readAll().contains("F\tother\t" + QFile::encodeName(fifo) + '\n'),
             "the FIFO was not noted as other than a file");
    QCOMPARE(ReadRecord::identity_of(fifo), QStringLiteral("other"));
    ReadRecord record(log);
    QVERIFY(record.take_new());
    QVERIFY(record.check({}).empty());
    QCOMPARE(writer.state(), QProcess::Running); // nothing was let go by the writer
#endif
}

QTEST_GUILESS_MAIN(tst_ReadRecord)
#include "tst_readrecord.moc"
