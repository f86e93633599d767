#pragma once

#include <QLocale>
#include <QString>

namespace kelpa {

// Installs the program's text table for the locale (from the resources of kelpa_resources, which the
// program must link), replacing one installed earlier by this function. A locale without a table of
// its own gets the English one, as the development language. Returns false when no table could be
// loaded; every text then reads as its key. Main thread, with a QCoreApplication.
bool installTranslations(const QLocale& locale);
// The same with the tables of a folder ("kelpa_<locale>.qm"), such as the application bundle's
// resources.
bool installTranslations(const QLocale& locale, const QString& directory);

// Removes the table installed by installTranslations(); texts read as their keys again.
void removeTranslations();

}  // namespace kelpa
