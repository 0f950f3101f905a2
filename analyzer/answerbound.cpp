/*
 * Keeps the longest times measured so far and scales them into the next time limit, where -1 marks
 * a time not measured yet.
 */
#include "analyzer/answerbound.h"

#include <algorithm>

int AnswerBound::bounded(double ms) const
{
    // Clamped while still a double, so a huge product cannot overflow the int.
    return int(std::clamp(ms, double(limits.least_ms), double(limits.most_ms)));
}

int AnswerBound::for_initialize() const
{
    return limits.first_ms;
}

int AnswerBound::for_analysis(qint64 text_bytes) const
{
    if (longest_ms >= 0) {
        const double larger =
            std::max(1.0, double(text_bytes) / double(std::max<qint64>(1, longest_bytes)));
        // With the default limits, 2000 ms for 100 KiB gives a 200 KiB text 20 * 2000 * 2 = 80000,
        // cut to 60000.
        return bounded(20.0 * double(longest_ms) * larger);
    }
    if (initialize_ms >= 0) {
        const double larger = std::max(1.0, double(text_bytes) / double(first_text_bytes));
        return bounded(40.0 * double(initialize_ms) * larger);
    }
    return limits.most_ms;
}

void AnswerBound::initialized(qint64 took_ms)
{
    initialize_ms = std::max<qint64>(1, took_ms);
}

void AnswerBound::analysed(qint64 took_ms, qint64 text_bytes)
{
    // Measured against the largest text so far where times are alike: the longest time wins.
    if (took_ms > longest_ms) {
        longest_ms = std::max<qint64>(1, took_ms);
        // Stored together with its time, since for_analysis() scales one by the other.
        longest_bytes = std::max<qint64>(1, text_bytes);
    }
}
