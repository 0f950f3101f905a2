#include "editor/linescanner.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace LineScanner {

static constexpr std::array<std::u16string_view, 33> keyword_words = {
    u"and",  u"as",       u"assert", u"break",  u"class", u"continue", u"def",
    u"del",  u"elif",     u"else",   u"except", u"False", u"finally",  u"for",
    u"from", u"global",   u"if",     u"import", u"in",    u"is",       u"lambda",
    u"None", u"nonlocal", u"not",    u"or",     u"pass",  u"raise",    u"return",
    u"True", u"try",      u"while",  u"with",   u"yield"};

// Keywords grouped by first character, so that a word is compared with at most four of them.
struct KeywordBuckets
{
    std::array<quint8, 128> begin{};
    std::array<quint8, 128> size{};
    std::array<quint8, keyword_words.size()> keyword{};
};

static constexpr KeywordBuckets make_keyword_buckets()
{
    KeywordBuckets buckets;
    quint8 next = 0;
    for (char16_t first = 0; first < 128; ++first) {
        buckets.begin[first] = next;
        for (std::size_t k = 0; k < keyword_words.size(); ++k) {
            if (keyword_words[k].front() == first) {
                buckets.keyword[next++] = quint8(k);
                ++buckets.size[first];
            }
        }
    }
    return buckets;
}

static constexpr KeywordBuckets keyword_buckets = make_keyword_buckets();

// Character classes of ASCII as the rule patterns see them. Without Unicode properties the
// "\b" of QRegularExpression (PCRE2) treats exactly [A-Za-z0-9_] as word characters; every
// other character, including U+0080..U+00FF, is a non-word character.
enum CharClass : quint8 {
    WordChar = 0x01,
    DigitChar = 0x02,
    VariableStartChar = 0x04, // [a-z_]
    QuoteOrHashChar = 0x08,
    LineEndCandidate = 0x10, // a character PCRE2 may be built to treat as a line terminator
};

static constexpr std::array<quint8, 128> make_char_classes()
{
    std::array<quint8, 128> classes{};
    for (char16_t c = 0; c < 128; ++c) {
        if ((c >= u'a' && c <= u'z') || c == u'_')
            classes[c] = WordChar | VariableStartChar;
        else if (c >= u'A' && c <= u'Z')
            classes[c] = WordChar;
        else if (c >= u'0' && c <= u'9')
            classes[c] = WordChar | DigitChar;
        else if (c == u'"' || c == u'\'' || c == u'#')
            classes[c] = QuoteOrHashChar;
        else if (c == 0 || (c >= 0x0a && c <= 0x0d))
            classes[c] = LineEndCandidate;
    }
    return classes;
}

static constexpr std::array<quint8, 128> char_classes = make_char_classes();

static bool is_word(char16_t c)
{
    return c < 128 && (char_classes[c] & WordChar);
}

static bool is_line_end_candidate(char16_t c)
{
    if (c < 128)
        return char_classes[c] & LineEndCandidate;
    return c == 0x85 || c == 0x2028 || c == 0x2029;
}

static bool is_keyword(const QChar *word, qsizetype length)
{
    const char16_t first = word[0].unicode();
    const int begin = keyword_buckets.begin[first];
    const int end = begin + keyword_buckets.size[first];
    for (int i = begin; i < end; ++i) {
        const std::u16string_view candidate = keyword_words[keyword_buckets.keyword[i]];
        if (qsizetype(candidate.size()) != length)
            continue;
        qsizetype j = 1;
        while (j < length && word[j].unicode() == candidate[j])
            ++j;
        if (j == length)
            return true;
    }
    return false;
}

// End of the comment that starts at hash. "." in the comment pattern stops at a line
// terminator, and which characters terminate a line depends on how PCRE2 was built; when the
// rest of the line holds a possible terminator, the pattern itself decides.
static qsizetype comment_end(const QRegularExpression &pattern, const QString &text, qsizetype hash)
{
    const QChar *chars = text.constData();
    for (qsizetype i = hash + 1; i < text.size(); ++i) {
        if (is_line_end_candidate(chars[i].unicode()))
            return pattern.match(text, hash).capturedEnd();
    }
    return text.size();
}

// Colour the rule pass gives a maximal run of ASCII word characters that starts outside strings
// and before the comment, if any. Every rule match is such a whole run: keyword, the run is the
// word; call, the run is followed by "("; number, the run is all digits; variable, the run starts
// with [a-z_] and is not followed by "(". The last applicable rule wins.
static std::optional<Colour> word_colour(const QChar *word, qsizetype length,
                                         bool followed_by_parenthesis)
{
    const char16_t first = word[0].unicode();
    if (char_classes[first] & DigitChar) {
        qsizetype i = 1;
        while (i < length && (char_classes[word[i].unicode()] & DigitChar))
            ++i;
        if (i == length)
            return Colour::Number;
    }
    if (followed_by_parenthesis)
        return Colour::Call;
    if (length >= 2 && length <= 8 && is_keyword(word, length))
        return Colour::Keyword;
    if (char_classes[first] & VariableStartChar)
        return Colour::Variable;
    return std::nullopt;
}

Marks Marks::shifted(qsizetype position, qsizetype delta) const
{
    const auto shift = [&](qsizetype mark) { return mark >= position ? mark + delta : mark; };
    return {shift(last_double), shift(last_single), shift(comment_start), shift(comment_end)};
}

QStringList keywords()
{
    QStringList words;
    words.reserve(qsizetype(keyword_words.size()));
    for (const std::u16string_view word : keyword_words)
        words.append(QStringView(word.data(), qsizetype(word.size())).toString());
    return words;
}

std::optional<Marks> scan(const QString &text, const QRegularExpression &comment_pattern)
{
    const QChar *chars = text.constData();
    const qsizetype length = text.size();
    Marks marks;
    qsizetype hash = -1;
    for (qsizetype i = 0; i < length; ++i) {
        const char16_t c = chars[i].unicode();
        if (c < 128) {
            if (!(char_classes[c] & QuoteOrHashChar))
                continue;
            if (c == u'"')
                marks.last_double = i;
            else if (c == u'\'')
                marks.last_single = i;
            else if (hash < 0)
                hash = i;
        } else if (QChar::isSurrogate(c)) {
            if (QChar::isHighSurrogate(c) && i + 1 < length && chars[i + 1].isLowSurrogate()) {
                ++i;
                continue;
            }
            return std::nullopt;
        }
    }
    marks.comment_start = hash < 0 ? length : hash;
    marks.comment_end = hash < 0 ? length : comment_end(comment_pattern, text, hash);
    return marks;
}

void colour(const QString &text, const Marks &marks, qsizetype from, qsizetype to, QList<Run> *runs)
{
    const QChar *chars = text.constData();
    const qsizetype length = text.size();

    // Before `from`, every quote of a kind up to the last one toggles its strings.
    qsizetype doubles = 0;
    qsizetype singles = 0;
    for (qsizetype i = 0; i < from; ++i) {
        doubles += chars[i] == u'"';
        singles += chars[i] == u'\'';
    }
    bool inDouble = doubles % 2 && from <= marks.last_double;
    bool inSingle = singles % 2 && from <= marks.last_single;

    // Adjacent characters of one colour make one run; `None` is no colour.
    constexpr int None = -1;
    int runColour = None;
    qsizetype runStart = from;
    const auto start_run = [&](qsizetype position, int colour) {
        if (runColour != None) {
            if (!runs->isEmpty() && runs->constLast().end == runStart &&
                int(runs->constLast().colour) == runColour)
                runs->last().end = position;
            else
                runs->append({runStart, position, Colour(runColour)});
        }
        runStart = position;
        runColour = colour;
    };
    const auto paint = [&](qsizetype position, int colour) {
        if (colour != runColour)
            start_run(position, colour);
    };
    const auto comment_or_none = [&](qsizetype i) {
        return i >= marks.comment_start && i < marks.comment_end ? int(Colour::Comment) : None;
    };

    qsizetype i = from;
    while (i < to) {
        const char16_t c = chars[i].unicode();
        if (is_word(c)) {
            qsizetype end = i + 1;
            while (end < length && is_word(chars[end].unicode()))
                ++end;
            // A run holds no quote and no "#", so it lies wholly inside or outside every string
            // and wholly before or after the comment start.
            if (inDouble || inSingle) {
                paint(i, int(Colour::String));
            } else if (i >= marks.comment_start) {
                paint(i, comment_or_none(i));
            } else {
                const std::optional<Colour> colour =
                    word_colour(chars + i, end - i, end < length && chars[end] == u'(');
                paint(i, colour ? int(*colour) : None);
            }
            i = end;
            continue;
        }
        bool inString = inDouble || inSingle;
        if (c == u'"') {
            if (inDouble)
                inDouble = false;
            else if (i < marks.last_double)
                inDouble = inString = true;
        } else if (c == u'\'') {
            if (inSingle)
                inSingle = false;
            else if (i < marks.last_single)
                inSingle = inString = true;
        }
        paint(i, inString ? int(Colour::String) : comment_or_none(i));
        ++i;
    }
    paint(to, None);
}

bool keeps_marks(QStringView changed)
{
    return std::none_of(changed.cbegin(), changed.cend(), [](QChar c) {
        const char16_t u = c.unicode();
        if (u < 128)
            return bool(char_classes[u] & (QuoteOrHashChar | LineEndCandidate));
        return is_line_end_candidate(u) || QChar::isSurrogate(u);
    });
}

bool is_word_char(QChar c)
{
    return is_word(c.unicode());
}

} // namespace LineScanner
