#pragma once

#include <QDateTime>
#include <QtGlobal>

namespace kelpa {

// One progress report of the archive transfer.
struct DownloadProgress {
    qint64 bytesWritten = 0;  // cumulative bytes of the current transfer
    qint64 totalBytes = 0;    // server length if sent, else manifest size, else 0
    double bytesPerSecond = 0;
    QDateTime startedAt;  // when the current start or resume began

    // Speed and start time take no part in equality.
    friend bool operator==(const DownloadProgress& a, const DownloadProgress& b) {
        return a.bytesWritten == b.bytesWritten && a.totalBytes == b.totalBytes;
    }
};

}  // namespace kelpa
