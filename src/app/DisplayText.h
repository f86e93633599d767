#pragma once

#include <QFont>
#include <QString>

namespace kelpa {

// Texts that may come from outside (a manifest's version, a server's error) are bounded before a
// view lays them out: at most this many characters reach a label or an alert.
inline constexpr int maxDisplayCharacters = 1000;

// The text with every control character (line breaks and tabs included) turned into a space and,
// beyond maxCharacters, cut at the last whole character (grapheme) before the limit with an ellipsis.
QString boundedDisplayText(const QString& text, int maxCharacters = maxDisplayCharacters);

// The bounded text as it fits into at most maxLines lines of width at font: wrapped at word
// boundaries (anywhere in a word longer than a line), the lines joined with "\n", and the last line
// elided with an ellipsis when text is left over. Never cuts inside a character.
QString fittedDisplayText(const QString& text, const QFont& font, int width, int maxLines);

}  // namespace kelpa
