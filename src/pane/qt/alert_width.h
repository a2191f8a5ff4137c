#pragma once
// Alerts wide enough to read: by itself a message box shrinks its text column until every
// line wraps, which leaves a box of some 200 pixels and file paths broken across lines.
#include <QMessageBox>

namespace ha {

// The text column of `box` gets at least kAlertMinimumTextWidthChars average characters and
// room for the longest path in its texts on one line, never more than two thirds of the
// screen's width (a longer path wraps at that width). Call after the texts are set.
void fitAlertWidthToText(QMessageBox& box);

inline constexpr int kAlertMinimumTextWidthChars = 50;

}  // namespace ha
