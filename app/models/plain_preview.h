#pragma once

#include <QString>

// A message text without its inline mark-up, on one line: spoilers hidden as "•••",
// bold, italic, strike-through and code markers dropped, line breaks turned into blanks.
QString plainPreview(const QString& text);
