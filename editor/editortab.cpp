#include "editor/editortab.h"

#include "editor/pythonhighlighter.h"

#include <QFont>
#include <QFontDatabase>
#include <QPlainTextEdit>

#include <algorithm>

namespace EditorTab {

PythonHighlighter *highlighter(const QPlainTextEdit *editor)
{
    return editor->document()->findChild<PythonHighlighter *>(QString(),
                                                              Qt::FindDirectChildrenOnly);
}

QString text(const QPlainTextEdit *editor)
{
    // The raw text separates blocks by U+2029, which a block's own text never holds: inserting
    // one always starts a new block.
    return editor->document()->toRawText().replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
}

void register_font_substitute()
{
    const QString family = QStringLiteral("Consolas");
    if (QFontDatabase::hasFamily(family) || !QFont::substitutes(family).isEmpty())
        return;
    QString fallback = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
#ifdef Q_OS_WIN
    // The system's fixed font (Courier New) may be missing too, as under Wine: then any installed
    // fixed-pitch family.
    if (!QFontDatabase::hasFamily(fallback) || !QFontDatabase::isFixedPitch(fallback)) {
        const QStringList families = QFontDatabase::families();
        const auto fixed =
            std::find_if(families.cbegin(), families.cend(), [](const QString &name) {
                return QFontDatabase::isFixedPitch(name) && !name.startsWith(QLatin1Char('@'));
            });
        if (fixed != families.cend())
            fallback = *fixed;
    }
#endif
    QFont::insertSubstitution(family, fallback);
}

} // namespace EditorTab
