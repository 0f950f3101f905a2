#pragma once

class PythonHighlighter;
class QPlainTextEdit;
class QString;

// The look of an editor tab and the companions it carries. An editor tab is a plain
// QPlainTextEdit; its highlighter lives on its document and its analysis timer is its child, so
// both go when the editor is destroyed.
namespace EditorTab {

inline constexpr char style_sheet[] = "QPlainTextEdit { background-color: #0d1117; color: #c9d1d9; "
                                      "font-family: \"Consolas\"; font-size: 14px; }";

// The highlighter attached to `editor`'s document, if any.
PythonHighlighter *highlighter(const QPlainTextEdit *editor);

// The editor's text exactly as it holds it, lines joined by "\n". Unlike toPlainText(), which
// turns a no-break space into a space and U+2028 into a line break, every character comes out as
// it is; this is the text that is saved, run and analysed.
QString text(const QPlainTextEdit *editor);

// Where the editor font is not installed, shows the system's fixed-pitch font in its place rather
// than whatever proportional font the font matcher would pick. Idempotent.
void register_font_substitute();

} // namespace EditorTab
