#pragma once

#include "support/Error.h"

#include <QString>

namespace kelpa {

// The installer's own decisions, with the texts the user sees. Also an Error, so it can travel
// wherever any error does.
class InstallerError final : public Error {
public:
    enum class Kind {
        noNetwork,
        networkTimeout,
        serverUnreachable,
        insufficientDiskSpace,
        downloadFailed,
        checksumMismatch,
        extractionFailed,
        permissionDenied,
        copyToApplicationsFailed,
        alreadyInstalled,
        unsupportedMacOSVersion,
        unsupportedChip,
        applicationsFolderMissing,
    };

    static InstallerError noNetwork() { return InstallerError(Kind::noNetwork); }
    static InstallerError networkTimeout() { return InstallerError(Kind::networkTimeout); }
    static InstallerError serverUnreachable() { return InstallerError(Kind::serverUnreachable); }
    // required and folder say what was needed where, when the check knows: the alert names them.
    static InstallerError insufficientDiskSpace(qint64 available, qint64 required = 0, QString folder = {});
    static InstallerError downloadFailed(ErrorPtr underlying);
    static InstallerError checksumMismatch() { return InstallerError(Kind::checksumMismatch); }
    static InstallerError extractionFailed() { return InstallerError(Kind::extractionFailed); }
    static InstallerError permissionDenied() { return InstallerError(Kind::permissionDenied); }
    static InstallerError copyToApplicationsFailed(ErrorPtr underlying);
    static InstallerError alreadyInstalled() { return InstallerError(Kind::alreadyInstalled); }
    static InstallerError unsupportedMacOSVersion() { return InstallerError(Kind::unsupportedMacOSVersion); }
    static InstallerError unsupportedChip() { return InstallerError(Kind::unsupportedChip); }
    // The folder the application is installed into does not exist (or is no folder); names it.
    static InstallerError applicationsFolderMissing(QString folder);

    Kind kind() const { return m_kind; }
    // Free bytes found and the bytes needed (0: not known); meaningful for insufficientDiskSpace only.
    qint64 available() const { return m_available; }
    qint64 required() const { return m_required; }
    // The cause; set for downloadFailed and copyToApplicationsFailed only.
    const ErrorPtr& underlying() const { return m_underlying; }
    // The folder: the missing one for applicationsFolderMissing, the one whose file system was
    // measured for insufficientDiskSpace (empty: not known).
    const QString& folder() const { return m_folder; }

    QString message() const;  // the alert's informative text
    QString title() const;    // the alert's title
    QString errorDescription() const { return message(); }

    QString domain() const override;
    qint64 code() const override { return static_cast<qint64>(m_kind); }
    QString localizedDescription() const override { return message(); }

    // A shared copy, for passing as a plain error.
    ErrorPtr toError() const;

    // Payload-free cases compare by case, insufficientDiskSpace by amount, applicationsFolderMissing by
    // folder; the two cases that wrap an underlying error are never equal to anything.
    friend bool operator==(const InstallerError& a, const InstallerError& b);

private:
    explicit InstallerError(Kind kind, qint64 available = 0, ErrorPtr underlying = {})
        : m_kind(kind), m_available(available), m_underlying(std::move(underlying)) {}

    Kind m_kind;
    qint64 m_available;
    ErrorPtr m_underlying;
    qint64 m_required = 0;
    QString m_folder;
};

// The InstallerError inside an error, or null when it is another kind of error.
const InstallerError* asInstallerError(const ErrorPtr& error);

}  // namespace kelpa
