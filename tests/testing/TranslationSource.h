#pragma once

// The text tables as written in the repository's translation sources, for tests that compare what
// the program shows with the table it should come from.
#include <QMap>
#include <QString>

namespace kelpa::test {

// Message id -> translation, read from the translation source of a language ("en", "zh_CN").
QMap<QString, QString> readTranslationSource(const QString& language);

}  // namespace kelpa::test
