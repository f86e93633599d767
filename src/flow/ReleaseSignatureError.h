#pragma once

#include "support/Error.h"

#include <QString>

namespace kelpa {

// The release manifest failed its signature check: it may have been changed by someone without the
// publisher's key, so nothing it names may be downloaded. Produced by the manifest fetch of a build
// that names release keys; the flow recognises it to tell an unverifiable release from an
// unreachable server.
class ReleaseSignatureError final : public Error {
public:
    enum class Check {
        missing = 1,     // no signature came with the manifest (no file, or an error status)
        malformed = 2,   // the signature is not 88 characters of standard Base64 of 64 bytes
        unverified = 3,  // no configured key verifies it over the manifest's bytes
    };

    explicit ReleaseSignatureError(Check check) : m_check(check) {}

    Check check() const { return m_check; }
    // The check's name for log lines: "missing", "malformed" or "unverified".
    QString checkName() const;

    QString domain() const override { return QStringLiteral("ReleaseSignatureError"); }
    qint64 code() const override { return static_cast<qint64>(m_check); }
    QString localizedDescription() const override;

private:
    Check m_check;
};

// The ReleaseSignatureError inside an error, or null.
const ReleaseSignatureError* asReleaseSignatureError(const ErrorPtr& error);

}  // namespace kelpa
