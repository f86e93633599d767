#pragma once

#include "flow/InstallState.h"

namespace kelpa {

// How an installation ended, as a person and a deployment script tell the outcomes apart: each class
// has its own alert text and its own exit status.
enum class FailureClass {
    unsupportedSystem,   // system too old, or no supported processor
    noNetwork,           // no connection when the installer started
    notEnoughDiskSpace,  // the free-space check failed
    serverError,         // the release server could not be reached or answered with an error status
    releaseUnverified,   // the manifest failed its signature check: nothing was downloaded
    downloadFailed,      // the transfer itself failed (connection, time-out, disk)
    damagedDownload,     // the archive's digest did not match the manifest's, three times
    installationFailed,  // extraction or copy into the applications folder
};

FailureClass failureClassOf(const InstallerError& error);

// What the error alert says: the error's own title and message, except where its class says more
// than they do (a release that cannot be verified, a server's error status for the archive, an
// archive that cannot be unpacked, which is not a damaged download) or where the requirement can
// be named: the space needed and free in the folder measured, and requiredSystem ("Linux 5.4") for
// a system that is too old, when given.
struct AlertText {
    QString title;
    QString message;
};
AlertText alertTextFor(const InstallerError& error, const QString& requiredSystem = {});

// The program's exit status. 0: installed, or another installer of this user was already running.
namespace exitstatus {
inline constexpr int installed = 0;
inline constexpr int unsupportedSystem = 2;
inline constexpr int noNetwork = 3;
inline constexpr int notEnoughDiskSpace = 4;
inline constexpr int serverError = 5;
inline constexpr int releaseUnverified = 6;
inline constexpr int downloadFailed = 7;
inline constexpr int damagedDownload = 8;
inline constexpr int installationFailed = 9;
// The user (or a termination signal) ended the installer before the installation ended.
inline constexpr int quitBeforeTheEnd = 10;
}  // namespace exitstatus

int exitStatusOf(FailureClass failure);
// The status for the flow's last state when the application ends: installed when completed, the
// failure's class when failed, otherwise quit before the end.
int exitStatusFor(const InstallState& lastState);

}  // namespace kelpa
