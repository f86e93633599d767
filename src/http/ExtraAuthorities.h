#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslError>
#include <QString>

#include <memory>

namespace kelpa {

// Certificate authorities trusted besides the system's, for the HTTP session. Qt looks the system's
// roots up on demand only while a TLS configuration names no authorities of its own, so these are not
// handed to Qt: the session asks vouchFor() when a handshake reports certificate errors, and lets the
// handshake go on when it answers true.
//
// Read once from PEM text; never changed afterwards, so one object serves any number of threads.
class ExtraAuthorities {
public:
    // Every CERTIFICATE block of the PEM text (none: an empty set that vouches for nothing).
    explicit ExtraAuthorities(const QByteArray& pem);
    ~ExtraAuthorities();
    ExtraAuthorities(const ExtraAuthorities&) = delete;
    ExtraAuthorities& operator=(const ExtraAuthorities&) = delete;

    int count() const;

    // True when these authorities vouch for the server of a connection to `host` (a DNS name or an
    // IP address literal) whose handshake reported `errors` for the certificate chain it sent
    // (`peerChain`, leaf first):
    // - every error only says that the chain leads to no root the system trusts, and
    // - the chain verifies against these authorities alone (the rest of the chain as untrusted
    //   intermediates): signatures, validity at the current time, use by a TLS server, the host
    //   named by the leaf, and the strength TLS asks (no SHA-1 signature, no RSA key under 2048 bits).
    bool vouchFor(const QString& host, const QList<QSslCertificate>& peerChain, const QList<QSslError>& errors) const;

private:
    struct Store;
    std::unique_ptr<Store> m_store;
};

}  // namespace kelpa
