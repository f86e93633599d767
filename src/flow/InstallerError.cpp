/*
 * Describes each way the installation can fail and turns it into the texts shown for it. The
 * factories store the details of a failure, and message() and title() choose localized texts by
 * kind. toError() and asInstallerError() carry the value into the general error type and back,
 * which lets one installer error be the cause of another. Equality looks at the kind first and
 * then at a few chosen details.
 */
#include "InstallerError.h"

#include "support/Text.h"

namespace kelpa {

// The available amount goes in through the constructor, the other two are set afterwards. The
// message contains none of the three.
InstallerError InstallerError::insufficientDiskSpace(qint64 available, qint64 required, QString folder) {
    InstallerError error(Kind::insufficientDiskSpace, available);
    error.m_required = required;
    error.m_folder = std::move(folder);
    return error;
}

InstallerError InstallerError::downloadFailed(ErrorPtr underlying) {
    return InstallerError(Kind::downloadFailed, 0, std::move(underlying));
}

InstallerError InstallerError::copyToApplicationsFailed(ErrorPtr underlying) {
    return InstallerError(Kind::copyToApplicationsFailed, 0, std::move(underlying));
}

InstallerError InstallerError::applicationsFolderMissing(QString folder) {
    InstallerError error(Kind::applicationsFolderMissing);
    error.m_folder = std::move(folder);
    return error;
}

QString InstallerError::message() const {
    switch (m_kind) {
    case Kind::noNetwork:
    case Kind::networkTimeout: return localized("stub_no_network");
    case Kind::serverUnreachable: return localized("stub_server_error");
    case Kind::insufficientDiskSpace: return localized("stub_disk_space");
    // The cause supplies the text itself; without a cause the message is empty.
    case Kind::downloadFailed: return m_underlying ? m_underlying->localizedDescription() : QString();
    case Kind::checksumMismatch:
    case Kind::extractionFailed: return localized("stub_verify_failed");
    case Kind::permissionDenied:
    // The cause of a failed copy does not appear in this text; failureFields() reports its
    // description and code instead.
    case Kind::copyToApplicationsFailed: return localized("stub_permission_mac");
    case Kind::alreadyInstalled: return localized("stub_already_installed");
    case Kind::unsupportedMacOSVersion: return localized("stub_unsupported_os");
    case Kind::unsupportedChip: return localized("stub_unsupported_chip");
    case Kind::applicationsFolderMissing: return localizedFormat("stub_applications_folder_missing", m_folder);
    }
    return {};
}

QString InstallerError::title() const {
    switch (m_kind) {
    case Kind::noNetwork:
    case Kind::networkTimeout: return localized("stub_error_network_title");
    case Kind::serverUnreachable: return localized("stub_error_server_title");
    case Kind::insufficientDiskSpace: return localized("stub_error_disk_title");
    case Kind::downloadFailed: return localized("stub_error_download_title");
    // Separate titles tell a digest mismatch from a failed extraction, since message() gives both
    // the same text.
    case Kind::checksumMismatch: return localized("stub_error_verify_title");
    case Kind::extractionFailed: return localized("stub_error_extract_title");
    case Kind::permissionDenied:
    case Kind::copyToApplicationsFailed:
    case Kind::applicationsFolderMissing: return localized("stub_error_install_title");
    case Kind::alreadyInstalled: return localized("stub_error_installed_title");
    case Kind::unsupportedMacOSVersion:
    case Kind::unsupportedChip: return localized("stub_error_system_title");
    }
    return {};
}

QString InstallerError::domain() const {
    return QStringLiteral("InstallerError");
}

ErrorPtr InstallerError::toError() const {
    // Copies the error into a shared object, so the result stays valid after this one is gone.
    return std::make_shared<InstallerError>(*this);
}

bool operator==(const InstallerError& a, const InstallerError& b) {
    if (a.m_kind != b.m_kind) return false;
    switch (a.m_kind) {
    case InstallerError::Kind::downloadFailed:
    // Two errors that wrap a cause count as different, even when they share it; such an error is
    // not equal to itself either, and neither is a failed InstallState holding it.
    case InstallerError::Kind::copyToApplicationsFailed: return false;
    // The required amount and the folder are left out: 100 available of 500 equals 100 available
    // of 900, while 101 available differs.
    case InstallerError::Kind::insufficientDiskSpace: return a.m_available == b.m_available;
    case InstallerError::Kind::applicationsFolderMissing: return a.m_folder == b.m_folder;
    default: return true;
    }
}

// Gives null for a null pointer and for an error of another type. The result is borrowed: it is
// valid only while some ErrorPtr still owns the object.
const InstallerError* asInstallerError(const ErrorPtr& error) {
    return dynamic_cast<const InstallerError*>(error.get());
}

}  // namespace kelpa
