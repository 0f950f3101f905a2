#include "editor/editortab.h"

#include "editor/pythonhighlighter.h"

#include <QFont>
#include <QFontDatabase>
#include <QPlainTextEdit>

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
    QFont::insertSubstitution(family, QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
}

} // namespace EditorTab
