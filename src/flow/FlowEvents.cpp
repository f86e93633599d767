#include "FlowEvents.h"

#include <array>
#include <charconv>

namespace kelpa::flowevents {
namespace {

EventParams head(const char* actionName, const QString& campaignID) {
    return {{QStringLiteral("action"), QString::fromLatin1(actionName)}, {QStringLiteral("campaign_id"), campaignID}};
}

// The code reported for the cause of a wrapping error. A cause that is itself a wrapping
// InstallerError (the resume path wraps whatever it gets) reports its own cause, so code and message
// describe the same error; a cause that is one of the installer's own decisions reports -1, like
// those decisions do at the top level. Every other error reports its own code: the URL-loading code
// for transport errors, errno for file-system errors, the parser's and hasher's codes for theirs.
qint64 underlyingCode(const ErrorPtr& underlying) {
    ErrorPtr cause = underlying;
    while (const InstallerError* inner = asInstallerError(cause)) {
        if (!inner->underlying()) return -1;
        cause = inner->underlying();
    }
    return cause ? cause->code() : -1;
}

FailureFields wrapped(const char* type, const ErrorPtr& underlying) {
    return {QString::fromLatin1(type), underlyingCode(underlying),
            underlying ? underlying->localizedDescription() : QString()};
}

FailureFields own(const char* type, const InstallerError& error) {
    return {QString::fromLatin1(type), -1, error.message()};
}

}  // namespace

double fileSizeMiB(std::optional<qint64> fileSizeBytes) {
    return fileSizeBytes ? static_cast<double>(*fileSizeBytes) / 1048576.0 : 0.0;
}

QString formatMiB(double mebibytes) {
    // std::to_chars formats as printf does in the C locale; the process locale never matters.
    std::array<char, 64> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), mebibytes, std::chars_format::fixed, 1);
    if (result.ec != std::errc()) return QStringLiteral("0.0");
    return QString::fromLatin1(buffer.data(), static_cast<qsizetype>(result.ptr - buffer.data()));
}

qint64 wholeSeconds(qint64 milliseconds) {
    return milliseconds / 1000;
}

FailureFields failureFields(const InstallerError& error) {
    using Kind = InstallerError::Kind;
    switch (error.kind()) {
    case Kind::noNetwork:
    case Kind::networkTimeout: return own("network", error);
    case Kind::serverUnreachable: return own("server", error);
    case Kind::insufficientDiskSpace: return own("disk", error);
    case Kind::downloadFailed: return wrapped("unknown", error.underlying());
    case Kind::checksumMismatch: return own("checksum", error);
    case Kind::extractionFailed: return own("corrupted", error);
    case Kind::permissionDenied: return own("permission", error);
    case Kind::copyToApplicationsFailed: return wrapped("permission", error.underlying());
    case Kind::alreadyInstalled: return own("unknown", error);
    // Not a question of rights: the event says which folder is missing.
    case Kind::applicationsFolderMissing: return own("unknown", error);
    case Kind::unsupportedMacOSVersion: return own("unsupported_os", error);
    case Kind::unsupportedChip: return own("unsupported_chip", error);
    }
    return own("unknown", error);
}

EventParams installerLaunched(const QString& campaignID) {
    return head(action::installerLaunched, campaignID);
}

EventParams downloadStarted(const QString& campaignID, const QString& version, double sizeMiB) {
    EventParams params = head(action::downloadStarted, campaignID);
    params.append({QStringLiteral("kelpa_version"), version});
    params.append({QStringLiteral("file_size_mb"), formatMiB(sizeMiB)});
    return params;
}

EventParams downloadCompleted(const QString& campaignID, qint64 downloadDurationSec, double sizeMiB) {
    EventParams params = head(action::downloadCompleted, campaignID);
    params.append({QStringLiteral("download_duration_sec"), downloadDurationSec});
    params.append({QStringLiteral("file_size_mb"), formatMiB(sizeMiB)});
    return params;
}

EventParams downloadResumed(const QString& campaignID) {
    return head(action::downloadResumed, campaignID);
}

EventParams installCompleted(const QString& campaignID, qint64 totalDurationSec) {
    EventParams params = head(action::installCompleted, campaignID);
    params.append({QStringLiteral("total_duration_sec"), totalDurationSec});
    return params;
}

EventParams failure(const QString& actionName, const QString& campaignID, const InstallerError& error) {
    const FailureFields fields = failureFields(error);
    EventParams params{{QStringLiteral("action"), actionName}, {QStringLiteral("campaign_id"), campaignID}};
    params.append({QStringLiteral("error_type"), fields.type});
    params.append({QStringLiteral("error_code"), fields.code});
    params.append({QStringLiteral("error_message"), fields.message});
    return params;
}

}  // namespace kelpa::flowevents
