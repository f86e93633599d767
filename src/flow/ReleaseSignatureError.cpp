/*
 * Gives a failed signature check its log word and its localized message, and recognises such an
 * error behind a general error pointer.
 */
#include "ReleaseSignatureError.h"

#include "support/Text.h"

namespace kelpa {

QString ReleaseSignatureError::checkName() const {
    switch (m_check) {
    case Check::missing: return QStringLiteral("missing");
    case Check::malformed: return QStringLiteral("malformed");
    case Check::unverified: return QStringLiteral("unverified");
    }
    return {};
}

QString ReleaseSignatureError::localizedDescription() const {
    switch (m_check) {
    case Check::missing: return localized("stub_release_signature_missing");
    case Check::malformed: return localized("stub_release_signature_malformed");
    case Check::unverified: return localized("stub_release_signature_unverified");
    }
    return {};
}

// Null comes back for an empty pointer as for another error type. The result is borrowed from the
// error, so it must not outlive it.
const ReleaseSignatureError* asReleaseSignatureError(const ErrorPtr& error) {
    return dynamic_cast<const ReleaseSignatureError*>(error.get());
}

}  // namespace kelpa
