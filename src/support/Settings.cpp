/*
 * Turns the KELPA_BUILD_* macros into Qt values, each held in a function-local static that is made
 * on its first call and lives until the program ends, so the returned references stay valid for
 * callers.
 */
#include "Settings.h"

#include <kelpa/BuildSettings.h>

namespace kelpa::settings {
namespace {

// The path must bring its leading slash: QUrl treats a URL with a host and a relative path as
// invalid.
QUrl httpsUrl(const char* host, const char* path) {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(QString::fromUtf8(host));
    url.setPath(QString::fromUtf8(path));
    return url;
}

}  // namespace

const QUrl& releaseManifestURL() {
    static const QUrl url = httpsUrl(KELPA_BUILD_RELEASE_HOST, "/download/latest-mac.yml");
    return url;
}

const QUrl& analyticsCollectionURL() {
    static const QUrl url = httpsUrl(KELPA_BUILD_ANALYTICS_HOST, "/v1/installer/collect");
    return url;
}

const QUrl& applicationsDirectoryURL() {
    static const QUrl url = QUrl::fromLocalFile(QString::fromUtf8(KELPA_BUILD_APPLICATIONS_DIR));
    return url;
}

const QString& analyticsSigningKey() {
    static const QString key = QString::fromLatin1(KELPA_BUILD_SIGNING_KEY);
    return key;
}

const QList<QByteArray>& releasePublicKeys() {
    // The build checked each entry's form; decoding cannot fail on it.
    static const QList<QByteArray> keys = [] {
        QList<QByteArray> decoded;
        // Splitting an empty text still yields one empty piece, as does a trailing ';'. Skipping
        // those keeps an unset list empty instead of giving it a zero-length key.
        for (const QByteArray& text : QByteArray(KELPA_BUILD_RELEASE_PUBLIC_KEYS).split(';'))
            if (!text.isEmpty()) decoded.append(QByteArray::fromBase64(text));
        return decoded;
    }();
    return keys;
}

const QByteArray& extraTrustedAuthorities() {
    static const QByteArray pem(KELPA_BUILD_EXTRA_CA_PEM);
    return pem;
}

const QString& installerVersion() {
    static const QString version = QString::fromLatin1(KELPA_BUILD_VERSION);
    return version;
}

}  // namespace kelpa::settings
