/*
 * Reads one language's .ts file as an XML stream into a map from message id to translation text.
 */
#include "testing/TranslationSource.h"

#include <QFile>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

namespace kelpa::test {

QMap<QString, QString> readTranslationSource(const QString& language) {
    QMap<QString, QString> table;
    QFile file(QStringLiteral(KELPA_TRANSLATIONS_DIR "/kelpa_") + language + QStringLiteral(".ts"));
    // A file that cannot be opened gives an empty table and no test failure here.
    if (!file.open(QIODevice::ReadOnly)) return table;
    QXmlStreamReader xml(&file);
    QString id;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()) continue;
        // Kept until the translation element of the same message is reached.
        if (xml.name() == QLatin1String("message")) id = xml.attributes().value(QLatin1String("id")).toString();
        if (xml.name() == QLatin1String("translation")) table.insert(id, xml.readElementText());
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return table;
}

}  // namespace kelpa::test
