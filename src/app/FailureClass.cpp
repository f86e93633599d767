#include "FailureClass.h"

#include "flow/ReleaseSignatureError.h"

namespace kelpa {

FailureClass failureClassOf(const InstallerError& error) {
    using K = InstallerError::Kind;
    switch (error.kind()) {
    case K::unsupportedMacOSVersion:
    case K::unsupportedChip: return FailureClass::unsupportedSystem;
    case K::noNetwork:
    case K::networkTimeout: return FailureClass::noNetwork;
    case K::insufficientDiskSpace: return FailureClass::notEnoughDiskSpace;
    case K::serverUnreachable: return FailureClass::serverError;
    case K::checksumMismatch: return FailureClass::damagedDownload;
    case K::extractionFailed:
    case K::permissionDenied:
    case K::copyToApplicationsFailed:
    case K::alreadyInstalled: return FailureClass::installationFailed;
    case K::downloadFailed: break;
    }
    // A download failure is told apart by its cause: a release nobody can vouch for, a server that
    // answered with an error status, or the transfer itself.
    if (asReleaseSignatureError(error.underlying())) return FailureClass::releaseUnverified;
    if (isUrlError(error.underlying(), UrlErrorCode::badServerResponse)) return FailureClass::serverError;
    return FailureClass::downloadFailed;
}

int exitStatusOf(FailureClass failure) {
    switch (failure) {
    case FailureClass::unsupportedSystem: return exitstatus::unsupportedSystem;
    case FailureClass::noNetwork: return exitstatus::noNetwork;
    case FailureClass::notEnoughDiskSpace: return exitstatus::notEnoughDiskSpace;
    case FailureClass::serverError: return exitstatus::serverError;
    case FailureClass::releaseUnverified: return exitstatus::releaseUnverified;
    case FailureClass::downloadFailed: return exitstatus::downloadFailed;
    case FailureClass::damagedDownload: return exitstatus::damagedDownload;
    case FailureClass::installationFailed: return exitstatus::installationFailed;
    }
    return exitstatus::downloadFailed;
}

int exitStatusFor(const InstallState& lastState) {
    switch (lastState.kind()) {
    case InstallState::Kind::completed: return exitstatus::installed;
    case InstallState::Kind::failed: return exitStatusOf(failureClassOf(*lastState.error()));
    default: return exitstatus::quitBeforeTheEnd;
    }
}

}  // namespace kelpa
