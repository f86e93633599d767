#pragma once

#include "support/FileIdentity.h"

#include <QString>
#include <QUrl>

namespace kelpa {

// The archive a transfer delivered, as one value: its file, the identity the file had when it was
// handed over, and the Base64 SHA-512 of the bytes written into it (taken while they were written).
// The flow compares the digest with the manifest's and hands the same value to the installation,
// which installs only a file that still has this identity.
struct DownloadedArchive {
    QUrl file;
    FileIdentity identity;
    // Standard padded Base64 (88 characters); empty when no digest could be taken (a read-back failed).
    QString sha512Base64;

    friend bool operator==(const DownloadedArchive&, const DownloadedArchive&) = default;
};

}  // namespace kelpa
