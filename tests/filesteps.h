#pragma once

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTest>

// Changes files below `top` by steps, as the tests of what an analysis reads describe them: each
// step is "write NAME=CONTENT", "same NAME=CONTENT" (new content of the same size, with the
// modification time put back, as `cp -p` does), "mkdir NAME" or "remove NAME". A step that fails
// fails the test.
inline void apply_file_steps(const QDir &top, const QStringList &steps)
{
    for (const QString &step : steps) {
        const QString verb = step.section(QLatin1Char(' '), 0, 0);
        const QString rest = step.section(QLatin1Char(' '), 1);
        const QString path = top.filePath(rest.section(QLatin1Char('='), 0, 0));
        if (verb == QLatin1String("remove")) {
            QVERIFY(QFile::remove(path));
            continue;
        }
        if (verb == QLatin1String("mkdir")) {
            QVERIFY(QDir().mkpath(path));
            continue;
        }
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        const QDateTime modified = QFileInfo(path).lastModified();
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(rest.section(QLatin1Char('='), 1).toUtf8());
        if (verb == QLatin1String("same"))
            QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
    }
}
