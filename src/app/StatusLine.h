#pragma once

#include "flow/InstallState.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace kelpa {

// The status line in two parts: what is happening, and how far it has got (empty when there is
// nothing to add).
struct StatusLine {
    QString headline;
    QString detail;
};

// An amount of bytes as a person reads it: "850 KB", "7.1 MB", "1.25 GB" (powers of 1000).
QString byteAmountText(qint64 bytes);
// The time left as download dialogs say it: "a few seconds left", "about 13 seconds left",
// "about 1 minute left", "about 4 minutes left", "about 2 hours left".
QString timeLeftText(double seconds);

// Makes the line for each state the flow publishes. While a transfer runs it keeps a smoothed speed,
// so the time left moves steadily; the time left is shown only once the transfer has run long
// enough for the speed to mean something. Main thread.
class StatusLineComposer {
public:
    static constexpr int downloadPasses = 3;
    // Seconds of a transfer before its time left is shown, and the smoothing's time constant.
    static constexpr double steadyAfterSeconds = 3.0;
    static constexpr double smoothingSeconds = 3.0;

    StatusLine lineFor(const InstallState& state, const QDateTime& now);

private:
    std::optional<QString> timeLeft(const DownloadProgress& progress, const QDateTime& now);

    QDateTime m_transferStart;  // the startedAt of the transfer the speed belongs to
    QDateTime m_lastReport;
    std::optional<double> m_smoothedSpeed;
};

}  // namespace kelpa
