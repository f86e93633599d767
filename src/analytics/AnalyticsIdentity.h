#pragma once

#include "platform/PlatformUUID.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace kelpa {

// Where the identity of an analytics client comes from. The defaults are the product's; tests pass
// their own files and folders.
struct IdentitySources {
    QStringList machineIdFiles = defaultMachineIdFiles();
    // The user's data folder; the client identifier lives in "kelpa/ga_client_id" inside it.
    QString dataFolder = defaultDataFolder();

    static QString defaultDataFolder();
};

// The four values that name an event's machine, run and build; fixed once made.
struct ClientIdentity {
    QString clientID;
    qint64 sessionID = 0;
    QString installerVersion;
    QString deviceID;
};

// SHA-256 over the text's UTF-8 bytes as 64 lower-case hexadecimal digits.
QString sha256Hex(const QString& text);

// The client identifier kept in "kelpa/ga_client_id" of the data folder: the file's whole text as
// stored when it is non-empty UTF-8, else a new upper-case UUID, written atomically without a line
// end (mode 0600, its folder 0700, whatever the umask). Failures to store it are ignored; the
// identifier is returned either way.
QString loadOrCreateClientID(const QString& dataFolder);
// Where that file is: "kelpa/ga_client_id" in the data folder.
QString clientIdFilePath(const QString& dataFolder);

// The hashed, lower-cased platform UUID; without one, loadOrCreateClientID() unchanged.
QString deviceIdentifier(const IdentitySources& sources);

// t × 10000 + r for the wall-clock seconds t (fraction dropped) and r drawn uniformly from 1000…9999
// from the system's random source.
qint64 newSessionID(const QDateTime& now = QDateTime::currentDateTimeUtc());

// "CFBundleShortVersionString" of the information property list when it is a text, else "unknown".
QString readInstallerVersion(const QString& infoPlistPath);

}  // namespace kelpa
