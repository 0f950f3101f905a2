#pragma once

#include <QtGlobal>

// How long one language server may take over an answer before it is taken for one that will not
// answer at all (silent, hung, talking past its requests), learnt from its own answers, so that
// the bound follows the machine and the project as they are: its answer to "initialize" within
// `first_ms`; its first analysis within 40 times what "initialize" took; each later one within
// 20 times the longest analysis so far. A text larger than the one measured gets as many times
// longer as it is larger (the first analysis against 64 KiB). Never less than `least_ms`, nor more
// than `most_ms`.
class AnswerBound
{
public:
    struct Limits
    {
        int least_ms = 10 * 1000;
        int most_ms = 60 * 1000;
        int first_ms = 20 * 1000;
    };
    static constexpr qint64 first_text_bytes = qint64(64) * 1024;

    AnswerBound() = default;
    explicit AnswerBound(Limits limits) : limits(limits) {}

    int for_initialize() const;
    int for_analysis(qint64 text_bytes) const;
    void initialized(qint64 took_ms);
    void analysed(qint64 took_ms, qint64 text_bytes);

private:
    int bounded(double ms) const;

    Limits limits;
    qint64 initialize_ms = -1;
    qint64 longest_ms = -1; // the longest analysis so far
    qint64 longest_bytes = 0;
};
