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

void register_font_substitute()
{
    const QString family = QStringLiteral("Consolas");
    if (QFontDatabase::hasFamily(family) || !QFont::substitutes(family).isEmpty())
        return;
    QFont::insertSubstitution(family, QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
}

} // namespace EditorTab
