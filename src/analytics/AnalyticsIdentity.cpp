#include "AnalyticsIdentity.h"

#include "platform/PrivateFolder.h"
#include "platform/PropertyListFile.h"
#include "support/Uuid.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QStringDecoder>

namespace kelpa {
namespace {

const QString clientIdFolder = QStringLiteral("kelpa");
const QString clientIdFile = QStringLiteral("ga_client_id");

// The whole file as UTF-8 text; empty when it is missing, unreadable, not UTF-8 or empty.
QString readUtf8File(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) return {};
    // Stateless: a sequence cut off at the end is an error. A byte-order mark is kept as a character.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    return decoder.hasError() ? QString() : text;
}

}  // namespace

QString IdentitySources::defaultDataFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

// Qt's own digest: the first use of libcrypto reads its configuration, which would hold the window
// before it first shows.
QString sha256Hex(const QString& text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString clientIdFilePath(const QString& dataFolder) {
    return QDir(QDir(dataFolder).filePath(clientIdFolder)).filePath(clientIdFile);
}

QString loadOrCreateClientID(const QString& dataFolder) {
    const QDir folder(QDir(dataFolder).filePath(clientIdFolder));
    const QString path = clientIdFilePath(dataFolder);
    if (QString stored = readUtf8File(path); !stored.isEmpty()) return stored;  // as stored, nothing trimmed

    const QString created = newUuidString();
    // Owner-only whatever the umask. A failure of the folder shows in the write, ignored too.
    (void)makeStateFolder(folder.path());
    (void)writePrivateFile(path, created.toUtf8());
    return created;
}

QString deviceIdentifier(const IdentitySources& sources) {
    if (const std::optional<QString> uuid = platformUUID(sources.machineIdFiles)) return sha256Hex(uuid->toLower());
    return loadOrCreateClientID(sources.dataFolder);
}

qint64 newSessionID(const QDateTime& now) {
    const qint64 seconds = now.toMSecsSinceEpoch() / 1000;  // truncated toward zero
    const auto random = static_cast<qint64>(QRandomGenerator::system()->bounded(1000, 10000));
    return seconds * 10000 + random;
}

QString readInstallerVersion(const QString& infoPlistPath) {
    const Result<QVariant> plist = readPropertyListFile(infoPlistPath);
    if (!plist.ok()) return QStringLiteral("unknown");
    const QVariant version = plist->toMap().value(QStringLiteral("CFBundleShortVersionString"));
    return version.typeId() == QMetaType::QString ? version.toString() : QStringLiteral("unknown");
}

}  // namespace kelpa
