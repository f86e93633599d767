#pragma once

#include "flow/AnalyticsReporting.h"
#include "flow/InstallerError.h"

#include <QString>

#include <optional>

namespace kelpa::flowevents {

// Every event of the flow has this name; what happened is its "action" parameter.
inline constexpr auto eventName = "stub_install";

namespace action {
inline constexpr auto installerLaunched = "installer_launched";
inline constexpr auto downloadStarted = "download_started";
inline constexpr auto downloadCompleted = "download_completed";
inline constexpr auto downloadResumed = "download_resumed";
inline constexpr auto installCompleted = "install_completed";
inline constexpr auto downloadFailed = "download_failed";
inline constexpr auto installFailed = "install_failed";
}  // namespace action

// The release's size in MiB; 0 when the manifest gives none.
double fileSizeMiB(std::optional<qint64> fileSizeBytes);
// One digit after a point, no grouping, whatever the locale ("%.1f" in the C locale).
QString formatMiB(double mebibytes);
// Whole seconds of a duration in milliseconds, the fraction dropped.
qint64 wholeSeconds(qint64 milliseconds);

// The three failure parameters derived from the error the flow is about to fail with.
struct FailureFields {
    QString type;
    qint64 code = -1;
    QString message;
};
FailureFields failureFields(const InstallerError& error);

// Parameter maps, keys in the order the receivers document.
EventParams installerLaunched(const QString& campaignID);
EventParams downloadStarted(const QString& campaignID, const QString& version, double fileSizeMiB);
EventParams downloadCompleted(const QString& campaignID, qint64 downloadDurationSec, double fileSizeMiB);
EventParams downloadResumed(const QString& campaignID);
EventParams installCompleted(const QString& campaignID, qint64 totalDurationSec);
// "download_failed" or "install_failed" with the failure parameters of the error.
EventParams failure(const QString& actionName, const QString& campaignID, const InstallerError& error);

}  // namespace kelpa::flowevents
