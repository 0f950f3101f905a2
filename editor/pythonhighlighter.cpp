#include "editor/pythonhighlighter.h"

#include <QColor>
#include <QFont>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

static constexpr std::array<std::u16string_view, 33> keyword_words = {
    u"and",  u"as",       u"assert", u"break",  u"class", u"continue", u"def",
    u"del",  u"elif",     u"else",   u"except", u"False", u"finally",  u"for",
    u"from", u"global",   u"if",     u"import", u"in",    u"is",       u"lambda",
    u"None", u"nonlocal", u"not",    u"or",     u"pass",  u"raise",    u"return",
    u"True", u"try",      u"while",  u"with",   u"yield"};

static constexpr qsizetype keyword_count = qsizetype(keyword_words.size());
// Rule indices after the keyword rules.
static constexpr qsizetype call_rule = keyword_count;
static constexpr qsizetype number_rule = keyword_count + 1;
static constexpr qsizetype variable_rule = keyword_count + 2;

static const char keyword_colour[] = "#ff7b72";
static const char call_colour[] = "#d2a8ff";
static const char number_colour[] = "#79c0ff";
static const char variable_colour[] = "#ffa657";
static const char comment_colour[] = "#8b949e";
static const char string_colour[] = "#a5d6ff";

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

static bool is_word_char(char16_t c)
{
    return c < 128 && (char_classes[c] & WordChar);
}

static bool is_line_end_candidate(char16_t c)
{
    if (c < 128)
        return char_classes[c] & LineEndCandidate;
    return c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Index of the keyword rule for an ASCII word, or -1.
static qsizetype keyword_index(const QChar *word, qsizetype length)
{
    const char16_t first = word[0].unicode();
    const int begin = keyword_buckets.begin[first];
    const int end = begin + keyword_buckets.size[first];
    for (int i = begin; i < end; ++i) {
        const quint8 k = keyword_buckets.keyword[i];
        const std::u16string_view candidate = keyword_words[k];
        if (qsizetype(candidate.size()) != length)
            continue;
        qsizetype j = 1;
        while (j < length && word[j].unicode() == candidate[j])
            ++j;
        if (j == length)
            return k;
    }
    return -1;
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

// Format the rule pass gives a maximal run of ASCII word characters that starts outside strings
// and before the comment, or nullptr. Every rule match is such a whole run: keyword, the run is
// the word; call, the run is followed by "("; number, the run is all digits; variable, the run
// starts with [a-z_] and is not followed by "(". The last applicable rule wins.
static const QTextCharFormat *word_format(const QList<PythonHighlighter::Rule> &rules,
                                          const QChar *word, qsizetype length,
                                          bool followed_by_parenthesis)
{
    const char16_t first = word[0].unicode();
    if (char_classes[first] & DigitChar) {
        qsizetype i = 1;
        while (i < length && (char_classes[word[i].unicode()] & DigitChar))
            ++i;
        if (i == length)
            return &rules.at(number_rule).format;
    }
    if (followed_by_parenthesis)
        return &rules.at(call_rule).format;
    if (length >= 2 && length <= 8) {
        const qsizetype keyword = keyword_index(word, length);
        if (keyword >= 0)
            return &rules.at(keyword).format;
    }
    if (char_classes[first] & VariableStartChar)
        return &rules.at(variable_rule).format;
    return nullptr;
}

static QTextCharFormat make_format(const char *colour, bool bold = false)
{
    QTextCharFormat format;
    format.setForeground(QColor(QLatin1String(colour)));
    if (bold)
        format.setFontWeight(QFont::Bold);
    return format;
}

static QStringList make_keywords()
{
    QStringList words;
    words.reserve(keyword_count);
    for (const std::u16string_view word : keyword_words)
        words.append(QStringView(word.data(), qsizetype(word.size())).toString());
    return words;
}

static QList<PythonHighlighter::Rule> make_rules(const QStringList &keywords)
{
    QList<PythonHighlighter::Rule> rules;
    rules.reserve(keywords.size() + 3);
    const QTextCharFormat keywordFormat = make_format(keyword_colour, true);
    for (const QString &word : keywords)
        rules.append({QRegularExpression(QStringLiteral("\\b") + word + QStringLiteral("\\b")),
                      keywordFormat});
    rules.append(
        {QRegularExpression(QStringLiteral("\\b[A-Za-z0-9_]+(?=\\()")), make_format(call_colour)});
    rules.append({QRegularExpression(QStringLiteral("\\b[0-9]+\\b")), make_format(number_colour)});
    rules.append({QRegularExpression(QStringLiteral("\\b[a-z_][a-zA-Z0-9_]*\\b(?!\\()")),
                  make_format(variable_colour)});
    return rules;
}

PythonHighlighter::PythonHighlighter(QTextDocument *document)
    : QSyntaxHighlighter(document), keywords(make_keywords()), rules(make_rules(keywords)),
      comment_pattern(QStringLiteral("#.*")), double_quoted_pattern(QStringLiteral("\"[^\"]*\"")),
      single_quoted_pattern(QStringLiteral("'[^']*'")), comment_format(make_format(comment_colour)),
      string_format(make_format(string_colour))
{}

void PythonHighlighter::highlightBlock(const QString &text)
{
    const QChar *chars = text.constData();
    const qsizetype length = text.size();

    // A quote opens a string only if a later quote of the same kind closes it. The regular
    // expressions match nothing at all on invalid UTF-16, so a line with a lone surrogate is
    // left to the passes themselves.
    qsizetype lastDouble = -1;
    qsizetype lastSingle = -1;
    qsizetype hash = -1;
    for (qsizetype i = 0; i < length; ++i) {
        const char16_t c = chars[i].unicode();
        if (c < 128) {
            if (!(char_classes[c] & QuoteOrHashChar))
                continue;
            if (c == u'"')
                lastDouble = i;
            else if (c == u'\'')
                lastSingle = i;
            else if (hash < 0)
                hash = i;
        } else if (QChar::isSurrogate(c)) {
            if (QChar::isHighSurrogate(c) && i + 1 < length && chars[i + 1].isLowSurrogate()) {
                ++i;
                continue;
            }
            highlight_by_rule_table(text);
            return;
        }
    }

    const qsizetype commentStart = hash < 0 ? length : hash;
    const qsizetype commentEnd = hash < 0 ? length : comment_end(comment_pattern, text, hash);

    // Adjacent characters with the same format are set with one call.
    const QTextCharFormat *runFormat = nullptr;
    qsizetype runStart = 0;
    const auto paint = [&](qsizetype position, const QTextCharFormat *format) {
        if (format == runFormat)
            return;
        if (runFormat)
            setFormat(int(runStart), int(position - runStart), *runFormat);
        runStart = position;
        runFormat = format;
    };

    bool inDouble = false;
    bool inSingle = false;
    qsizetype i = 0;
    while (i < length) {
        const char16_t c = chars[i].unicode();
        if (is_word_char(c)) {
            qsizetype end = i + 1;
            while (end < length && is_word_char(chars[end].unicode()))
                ++end;
            // A run holds no quote and no "#", so it lies wholly inside or outside every string
            // and wholly before or after the comment start.
            const QTextCharFormat *format = nullptr;
            if (inDouble || inSingle)
                format = &string_format;
            else if (i >= commentStart)
                format = i < commentEnd ? &comment_format : nullptr;
            else
                format = word_format(rules, chars + i, end - i, end < length && chars[end] == u'(');
            paint(i, format);
            i = end;
            continue;
        }
        bool inString = inDouble || inSingle;
        if (c == u'"') {
            if (inDouble)
                inDouble = false;
            else if (i < lastDouble)
                inDouble = inString = true;
        } else if (c == u'\'') {
            if (inSingle)
                inSingle = false;
            else if (i < lastSingle)
                inSingle = inString = true;
        }
        if (inString)
            paint(i, &string_format);
        else if (i >= commentStart && i < commentEnd)
            paint(i, &comment_format);
        else
            paint(i, nullptr);
        ++i;
    }
    paint(length, nullptr);
}

void PythonHighlighter::highlight_by_rule_table(const QString &text)
{
    // Comment: the first "#" through the end of the line.
    qsizetype commentStart = -1;
    const QRegularExpressionMatch comment = comment_pattern.match(text);
    if (comment.hasMatch()) {
        commentStart = comment.capturedStart();
        setFormat(int(commentStart), int(comment.capturedLength()), comment_format);
    }

    // Strings: double-quoted, then single-quoted; matches of the two may overlap.
    QList<std::pair<qsizetype, qsizetype>> stringRanges;
    for (const QRegularExpression *pattern : {&double_quoted_pattern, &single_quoted_pattern}) {
        for (const QRegularExpressionMatch &match : pattern->globalMatch(text)) {
            stringRanges.append({match.capturedStart(), match.capturedEnd()});
            setFormat(int(match.capturedStart()), int(match.capturedLength()), string_format);
        }
    }

    // Rules, in order, kept out of the comment and out of strings (only a match's start counts);
    // the variable rule leaves keywords alone.
    for (qsizetype r = 0; r < rules.size(); ++r) {
        const Rule &rule = rules.at(r);
        for (const QRegularExpressionMatch &match : rule.pattern.globalMatch(text)) {
            const qsizetype start = match.capturedStart();
            if (commentStart >= 0 && start >= commentStart)
                continue;
            const bool inString =
                std::any_of(stringRanges.cbegin(), stringRanges.cend(), [start](const auto &range) {
                    return range.first <= start && start < range.second;
                });
            if (inString)
                continue;
            if (r == variable_rule && keywords.contains(match.capturedView()))
                continue;
            setFormat(int(start), int(match.capturedLength()), rule.format);
        }
    }
}
