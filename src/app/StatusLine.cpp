#include "StatusLine.h"

#include "support/Text.h"

#include <cmath>

namespace kelpa {
namespace {

// "7.1 MB of 20.0 MB", or the amount alone when the total is not known.
QString amountText(const DownloadProgress& progress) {
    const QString written = byteAmountText(progress.bytesWritten);
    if (progress.totalBytes <= 0) return written;
    return localizedFormat("stub_amount_of_total", written, byteAmountText(progress.totalBytes));
}

}  // namespace

QString byteAmountText(qint64 bytes) {
    const double value = static_cast<double>(std::max<qint64>(bytes, 0));
    if (value < 1e6) return QString::number(std::round(value / 1e3)) + QStringLiteral(" KB");
    if (value < 1e9) return QString::number(value / 1e6, 'f', 1) + QStringLiteral(" MB");
    return QString::number(value / 1e9, 'f', 2) + QStringLiteral(" GB");
}

QString timeLeftText(double seconds) {
    if (seconds < 5) return localized("stub_time_left_few_seconds");
    if (seconds < 60) return localizedFormat("stub_time_left_seconds", QString::number(std::ceil(seconds)));
    const double minutes = seconds / 60;
    if (minutes < 1.5) return localized("stub_time_left_minute");
    if (minutes < 90) return localizedFormat("stub_time_left_minutes", QString::number(std::lround(minutes)));
    return localizedFormat("stub_time_left_hours", QString::number(std::max(2L, std::lround(minutes / 60))));
}

StatusLine StatusLineComposer::lineFor(const InstallState& state, const QDateTime& now) {
    using Kind = InstallState::Kind;
    StatusLine line{state.statusText(), {}};
    const bool again = (state.kind() == Kind::fetchingRelease || state.kind() == Kind::downloading) && state.pass() > 1;
    if (again)
        line.headline =
            localizedFormat("stub_downloading_again", QString::number(state.pass()), QString::number(downloadPasses));
    const std::optional<DownloadProgress>& progress = state.progress();
    if (state.kind() != Kind::downloading) {
        // A new transfer or a resume starts its speed afresh.
        m_smoothedSpeed.reset();
        m_transferStart = {};
    }
    if (!progress) return line;
    switch (state.kind()) {
    case Kind::downloading:
        if (progress->totalBytes <= 0) {
            line.detail = localizedFormat("stub_amount_held", amountText(*progress));
        } else {
            line.detail = amountText(*progress);
            if (const std::optional<QString> left = timeLeft(*progress, now))
                line.detail += QStringLiteral(" — ") + *left;
        }
        break;
    case Kind::waitingForNetwork:
    case Kind::resuming: line.detail = localizedFormat("stub_amount_held", amountText(*progress)); break;
    default: break;
    }
    return line;
}

std::optional<QString> StatusLineComposer::timeLeft(const DownloadProgress& progress, const QDateTime& now) {
    if (progress.startedAt != m_transferStart) {
        m_transferStart = progress.startedAt;
        m_smoothedSpeed.reset();
    }
    // Each report's speed enters with a weight for the time since the last one, so the estimate
    // follows the transfer over a few seconds however often reports come.
    const double speed = std::max(progress.bytesPerSecond, 0.0);
    if (!m_smoothedSpeed) {
        m_smoothedSpeed = speed;
    } else {
        const double elapsed = std::max(0.0, static_cast<double>(m_lastReport.msecsTo(now)) / 1000.0);
        const double weight = 1.0 - std::exp(-elapsed / smoothingSeconds);
        *m_smoothedSpeed += weight * (speed - *m_smoothedSpeed);
    }
    m_lastReport = now;
    const double running = static_cast<double>(progress.startedAt.msecsTo(now)) / 1000.0;
    if (running < steadyAfterSeconds || *m_smoothedSpeed <= 0) return std::nullopt;
    const double remaining = static_cast<double>(std::max<qint64>(progress.totalBytes - progress.bytesWritten, 0));
    return timeLeftText(remaining / *m_smoothedSpeed);
}

}  // namespace kelpa
