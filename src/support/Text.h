#pragma once

#include <QString>

namespace kelpa {

// Looks a text key up in the installed translations; a missing key yields the key itself.
QString localized(const char* key);
// Looks a format key up and fills its one placeholder ("%1") with the argument.
QString localizedFormat(const char* key, const QString& argument);
// Looks a format key up and fills its two placeholders ("%1", "%2").
QString localizedFormat(const char* key, const QString& first, const QString& second);

}  // namespace kelpa
