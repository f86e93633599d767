/*
 * Turns an installer error into the three things reported about it: a failure class, an alert text
 * and an exit status. The error's kind decides the class, except for a failed download, where the
 * underlying cause does. Alert texts are chosen mostly by kind and consult the class only for
 * failed downloads, so two errors of one class can read differently yet end with the same status.
 */
#include "FailureClass.h"

#include "StatusLine.h"
#include "flow/ReleaseSignatureError.h"
#include "support/Text.h"

namespace kelpa {

FailureClass failureClassOf(const InstallerError& error) {
    using K = InstallerError::Kind;
    // Without a default label, a compiler can warn when a new kind is not handled here. Only
    // downloadFailed leaves the switch for the checks below.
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
    case K::applicationsFolderMissing:
    case K::alreadyInstalled: return FailureClass::installationFailed;
    case K::downloadFailed: break;
    }
    // A download failure is told apart by its cause: a release nobody can vouch for, a server that
    // answered with an error status, or the transfer itself.
    if (asReleaseSignatureError(error.underlying())) return FailureClass::releaseUnverified;
    // For example, a failed download caused by badServerResponse becomes serverError and exits
    // with 5, the same status as serverUnreachable.
    if (isUrlError(error.underlying(), UrlErrorCode::badServerResponse)) return FailureClass::serverError;
    return FailureClass::downloadFailed;
}

AlertText alertTextFor(const InstallerError& error, const QString& requiredSystem) {
    if (error.kind() == InstallerError::Kind::extractionFailed)
        return {error.title(), localized("stub_extract_failed")};
    // The detailed text needs a positive requirement and a folder name; without either, the
    // error's own message is used further down.
    if (error.kind() == InstallerError::Kind::insufficientDiskSpace && error.required() > 0 &&
        !error.folder().isEmpty()) {
        const QString text = localized("stub_disk_space_needed");
        // A translation lacking the third placeholder cannot hold all the values, so it falls
        // through to the general message. The three-argument arg() substitutes in one pass, so a
        // folder name containing "%2" is left as it is.
        if (text.contains(QLatin1String("%3")))
            return {error.title(),
                    text.arg(error.folder(), byteAmountText(error.required()), byteAmountText(error.available()))};
    }
    if (error.kind() == InstallerError::Kind::unsupportedMacOSVersion && !requiredSystem.isEmpty())
        return {error.title(), localizedFormat("stub_unsupported_os_version", requiredSystem)};
    // From here on only failed downloads remain. A serverUnreachable error therefore keeps its own
    // title and message although its class is serverError.
    if (error.kind() != InstallerError::Kind::downloadFailed) return {error.title(), error.message()};
    switch (failureClassOf(error)) {
    case FailureClass::releaseUnverified:
        return {localized("stub_error_release_title"), localized("stub_release_unverified")};
    case FailureClass::serverError:
        return {localized("stub_error_server_title"), localized("stub_server_error_status")};
    default: return {error.title(), error.message()};
    }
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
    // Reached only if the value is none of the enumerators, since each of them returns above.
    return exitstatus::downloadFailed;
}

int exitStatusFor(const InstallState& lastState) {
    switch (lastState.kind()) {
    case InstallState::Kind::completed: return exitstatus::installed;
    // The error is dereferenced unchecked: a failed state must carry one.
    case InstallState::Kind::failed: return exitStatusOf(failureClassOf(*lastState.error()));
    // Every state other than completed or failed counts as unfinished, so quitting in the middle
    // of a download gives 10.
    default: return exitstatus::quitBeforeTheEnd;
    }
}

}  // namespace kelpa
