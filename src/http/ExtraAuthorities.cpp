#include "ExtraAuthorities.h"

#include <QHostAddress>
#include <QUrl>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>

namespace kelpa {
namespace {

struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct ChainFree {
    void operator()(STACK_OF(X509) * chain) const { sk_X509_pop_free(chain, X509_free); }
};
struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct ContextFree {
    void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using CertificatePtr = std::unique_ptr<X509, CertificateFree>;

CertificatePtr fromDer(const QByteArray& der) {
    const auto* data = reinterpret_cast<const unsigned char*>(der.constData());
    return CertificatePtr(d2i_X509(nullptr, &data, static_cast<long>(der.size())));
}

// The errors an extra authority answers: the chain leads to no root the system trusts.
// - UnableToGetIssuerCertificate, UnableToGetLocalIssuerCertificate: the issuer of a certificate of
//   the chain, or of its last one, is in no store.
// - UnableToVerifyFirstCertificate: the chain is the leaf alone, and its issuer is unknown.
// - SelfSignedCertificate, SelfSignedCertificateInChain: the leaf is its own root, or the server sent
//   a root, that the system does not hold.
// - CertificateUntrusted: the root reached is not marked trusted for this use (an absent grant, not
//   a refusal).
// Every other error stays final: it is about the certificates themselves (validity period,
// signatures, keys, CA flags, path length, purpose, revocation, the host name, Qt's list of
// blocked certificates) or a refusal the system's store states (CertificateRejected), which no
// further root can lift.
bool saysOnlyNoTrustedRoot(const QSslError& error) {
    switch (error.error()) {
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::CertificateUntrusted: return true;
    default: return false;
    }
}

}  // namespace

struct ExtraAuthorities::Store {
    // Only read after construction: OpenSSL locks a store's lookups, so verifications may share it.
    std::unique_ptr<X509_STORE, StoreFree> authorities{X509_STORE_new()};
    int count = 0;

    bool verify(const QString& host, const QList<QSslCertificate>& peerChain) const;
};

bool ExtraAuthorities::Store::verify(const QString& host, const QList<QSslCertificate>& peerChain) const {
    const CertificatePtr leaf = fromDer(peerChain.first().toDer());
    const std::unique_ptr<STACK_OF(X509), ChainFree> intermediates(sk_X509_new_null());
    if (!leaf || !intermediates) return false;
    for (qsizetype i = 1; i < peerChain.size(); ++i) {
        CertificatePtr certificate = fromDer(peerChain[i].toDer());
        if (!certificate || sk_X509_push(intermediates.get(), certificate.get()) == 0) return false;
        certificate.release();  // the stack owns it now
    }

    const std::unique_ptr<X509_STORE_CTX, ContextFree> context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), authorities.get(), leaf.get(), intermediates.get()) != 1) {
        return false;
    }
    // No check time is set, so the chain must be valid now.
    if (X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER) != 1) return false;
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
    // As strong as TLS holds chains to the system's roots (security level 2: no SHA-1 signatures, no
    // key weaker than 112 bits, the extra CA's own included); the verification alone checks neither.
    X509_VERIFY_PARAM_set_auth_level(parameters, 2);
    X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An empty name would clear the check instead of failing it.
    const QHostAddress address(host);
    if (address.isNull()) {
        const QByteArray name = QUrl::toAce(host);
        if (name.isEmpty() || X509_VERIFY_PARAM_set1_host(parameters, name.constData(), name.size()) != 1) {
            return false;
        }
    } else if (X509_VERIFY_PARAM_set1_ip_asc(parameters, address.toString().toLatin1().constData()) != 1) {
        return false;
    }
    return X509_verify_cert(context.get()) == 1;
}

ExtraAuthorities::ExtraAuthorities(const QByteArray& pem) : m_store(std::make_unique<Store>()) {
    if (!m_store->authorities) return;
    const std::unique_ptr<BIO, BioFree> input(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    if (!input) return;
    ERR_set_mark();  // the end of the text is reported as an error
    while (const CertificatePtr certificate{PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr)}) {
        if (X509_STORE_add_cert(m_store->authorities.get(), certificate.get()) == 1) ++m_store->count;
    }
    ERR_pop_to_mark();
}

ExtraAuthorities::~ExtraAuthorities() = default;

int ExtraAuthorities::count() const {
    return m_store->count;
}

bool ExtraAuthorities::vouchFor(const QString& host, const QList<QSslCertificate>& peerChain,
                                const QList<QSslError>& errors) const {
    if (m_store->count == 0 || peerChain.isEmpty() || errors.isEmpty()) return false;
    if (!std::all_of(errors.cbegin(), errors.cend(), saysOnlyNoTrustedRoot)) return false;
    // The check runs inside Qt's handshake, on the thread whose error queue Qt's TLS reads: whatever
    // it leaves there goes.
    ERR_set_mark();
    const bool verified = m_store->verify(host, peerChain);
    ERR_pop_to_mark();
    return verified;
}

}  // namespace kelpa
