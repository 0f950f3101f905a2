#pragma once

#include <QByteArrayList>
#include <QTest>

// Skips the current test function unless QUILLMERE_TEST_CASES, when set, names it (a comma-
// separated list), or when QUILLMERE_TEST_CASES_LEFT_OUT names it; the skip gives
// QUILLMERE_TEST_CASES_REASON. A run that can afford only some cases of a long suite (the Windows
// suite under Wine, the sanitizer build; see tests/CMakeLists.txt) keeps those it needs and says
// why it left out the others.
#define SKIP_UNLESS_CHOSEN()                                                                       \
    do {                                                                                           \
        const QByteArray chosen = qgetenv("QUILLMERE_TEST_CASES");                                 \
        const QByteArray left_out = qgetenv("QUILLMERE_TEST_CASES_LEFT_OUT");                      \
        if ((!chosen.isEmpty() && !chosen.split(',').contains(QTest::currentTestFunction())) ||    \
            left_out.split(',').contains(QTest::currentTestFunction()))                            \
            QSKIP(qPrintable(QStringLiteral("left out of this run: %1")                            \
                                 .arg(qEnvironmentVariable("QUILLMERE_TEST_CASES_REASON"))));      \
    } while (false)
