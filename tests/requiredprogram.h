#pragma once

#include <QStandardPaths>
#include <QTest>

// Skips the current test, saying why, when `program` (a string literal, such as "python") is not
// on the program search path: there may be no Python on a Windows machine, and these tests start
// the real one.
#define SKIP_WITHOUT_PROGRAM(program)                                                              \
    do {                                                                                           \
        if (QStandardPaths::findExecutable(QStringLiteral(program)).isEmpty())                     \
            QSKIP("needs `" program "` on the program search path, and there is none");            \
    } while (false)
