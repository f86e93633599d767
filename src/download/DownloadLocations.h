#pragma once

#include "platform/PrivateFolder.h"
#include "support/Settings.h"

#include <QByteArray>
#include <QDir>
#include <QList>
#include <QStandardPaths>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>

namespace kelpa {

// Where the download manager reads and writes, and whom it asks. The defaults are the product's;
// tests and tools pass their own folders and server.
struct DownloadLocations {
    // The installer's private work folder, decided at each use: finished archives and partial files.
    WorkFolder temporaryDirectory;
    QString cachesDirectory = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    QUrl feedURL = settings::releaseManifestURL();
    // Ed25519 public keys the manifest's signature must verify with; empty: no signature is asked for.
    QList<QByteArray> releaseKeys = settings::releasePublicKeys();
    // PEM certificates trusted besides the system's authorities; may be empty.
    QByteArray extraAuthoritiesPem = settings::extraTrustedAuthorities();
    // A transfer that receives nothing for this long fails with the timed-out code.
    std::chrono::milliseconds inactivityTimeout{60000};
    // While the network is up, a connection that brings nothing for this long is replaced by a new
    // one asking for the rest (a range after the bytes held, when the answer can be continued).
    std::chrono::milliseconds stallTimeout{3000};
    // When a transfer adds connections, each asking for a range of its own (see ArchiveTransfer).
    struct RangeRule {
        // Only while the bytes left would take longer than this at the speed measured,
        std::chrono::milliseconds minimumTimeLeft{10000};
        // with at least this much for each new range,
        qint64 minimumBytesPerRange = 4 * 1024 * 1024;
        // and, from four connections on, only while the step before raised the speed by this fraction.
        double minimumGain = 0.25;
        // How long the speed of each step is measured before the next is judged.
        std::chrono::milliseconds measuringTime{1000};
        // A connection whose range is done takes the second half of the largest range still
        // coming when that half is at least this much.
        qint64 minimumBytesTaken = 1024 * 1024;
    };
    RangeRule ranges;
    // Tests only: runs on the download thread when a finished file is in place, just before it is
    // handed over, so a test can land a pause exactly there. Unset in the product.
    std::function<void()> beforeHandingOver;
};

}  // namespace kelpa
