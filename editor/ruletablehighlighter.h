#pragma once

#include "editor/pythonhighlighter.h"

// Colours every line with PythonHighlighter's regular-expression passes, run one after another,
// instead of its scan: the plain reading of the rule table, against which PythonHighlighter is
// tested and timed.
class RuleTableHighlighter : public PythonHighlighter
{
public:
    using PythonHighlighter::PythonHighlighter;

protected:
    void highlightBlock(const QString &text) override { highlight_by_rule_table(text); }
};
