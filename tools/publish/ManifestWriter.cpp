/*
 * Builds the manifest text and checks the two caller-supplied strings that go into it.
 * manifestText inserts both as they are, without checking or escaping, so callers run the checks
 * first.
 */
#include "ManifestWriter.h"

#include <QRegularExpression>

namespace kelpa::publish {

bool isPublishableVersion(const QString& version) {
    static const QRegularExpression allowed(QStringLiteral("^[0-9A-Za-z][0-9A-Za-z.+_-]*$"));
    return allowed.match(version).hasMatch();
}

// No slash is allowed, so the name cannot lead out of the output folder; "a.zip" passes, while
// ".zip" fails on its first character.
bool isPublishableArchiveName(const QString& name) {
    static const QRegularExpression allowed(QStringLiteral("^[0-9A-Za-z][0-9A-Za-z.+_-]*\\.zip$"));
    return allowed.match(name).hasMatch();
}

QString manifestText(const ReleaseEntry& entry) {
    // In UTC the text ends in "Z": 10:00 at +02:00 is written as 08:00:00.000Z.
    const QString date = entry.releaseDate.toUTC().toString(Qt::ISODateWithMs);
    const QString size = QString::number(entry.digest.size);
    return QStringLiteral("version: ") + entry.version + u'\n' + QStringLiteral("files:\n") +
           QStringLiteral("  - url: ") + entry.archiveName + u'\n' + QStringLiteral("    sha512: ") +
           entry.digest.sha512Base64 + u'\n' + QStringLiteral("    size: ") + size + u'\n' + QStringLiteral("path: ") +
           entry.archiveName + u'\n' + QStringLiteral("sha512: ") + entry.digest.sha512Base64 + u'\n' +
           QStringLiteral("releaseDate: '") + date + QStringLiteral("'\n");
}

}  // namespace kelpa::publish
