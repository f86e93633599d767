/*
 * Creates the keys and X.509 certificates for TLS tests with OpenSSL and hands them out as PEM
 * text or Qt objects. A set of authorities is built once, on first use, and shared by the whole
 * process; server certificates are made anew for each call. Every certificate takes the same path:
 * newCertificate fills in the common fields, the caller sets the issuer and extensions, and
 * signing comes last because the signature covers all the rest. A failed check ends the process
 * through require.
 */
#include "testserver/TestCertificates.h"

#include "testserver/HttpsTestServer.h"

#include <QHostAddress>
#include <QMutex>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kelpa::test {
namespace {

// Lets unique_ptr release OpenSSL objects with their own free function, which plain delete would
// not do.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Test fixtures cannot go on without certificates: stop loudly instead of failing later in TLS.
void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "test certificates: %s failed\n", what);
    std::abort();
}

// Builds an extension from OpenSSL's configuration text, where a leading "critical," sets the
// critical flag. The context supplies both certificates: "hash" is computed from the subject's
// public key and "keyid:always" copies the issuer's key identifier, so both must be set
// beforehand.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    require(extension != nullptr, value);
    require(X509_add_ext(cert, extension, -1) == 1, "X509_add_ext");
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(extension);
}

// Returns an unsigned certificate without issuer or extensions; the caller adds those and then
// signs. The key is the subject's own, not the signer's.
CertPtr newCertificate(EVP_PKEY* publicKey, const char* commonName) {
    CertPtr cert(X509_new());
    require(cert != nullptr, "X509_new");
    // The field counts from zero, so 2 means version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    require(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
    // Clears the top bit, for example 0x9c becomes 0x1c, leaving 127 random bits.
    serial[0] &= 0x7f;  // positive
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    // Starting an hour in the past tolerates a clock that runs slightly behind. The end is 30 days
    // from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    require(X509_set_pubkey(cert.get(), publicKey) == 1, "X509_set_pubkey");
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    return cert;
}

KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    require(key != nullptr, "EVP_EC_gen");
    return key;
}

QByteArray certificatePem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    require(PEM_write_bio_X509(bio, cert) == 1, "PEM_write_bio_X509");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The data pointer refers to the BIO's own buffer, so the bytes are copied before the BIO is
    // freed.
    QByteArray pem(data, static_cast<qsizetype>(length));
    BIO_free(bio);
    return pem;
}

QByteArray keyPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher or passphrase is given, so the key is written unencrypted and can be loaded
    // without one.
    require(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM_write_bio_PrivateKey");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, static_cast<qsizetype>(length));
    BIO_free(bio);
    return pem;
}

struct Authority {
    KeyPtr key;
    CertPtr cert;
};

// Makes a self-signed root: the issuer name is its own subject and it signs with its own key. A
// caller can pass another key in place of the P-256 default.
Authority makeAuthority(const char* commonName, KeyPtr key = newKey()) {
    Authority ca;
    ca.key = std::move(key);
    ca.cert = newCertificate(ca.key.get(), commonName);
    X509_set_issuer_name(ca.cert.get(), X509_get_subject_name(ca.cert.get()));
    addExtension(ca.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.cert.get(), ca.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(ca.cert.get(), ca.cert.get(), NID_subject_key_identifier, "hash");
    // X509_sign returns the signature's length, hence the test for more than 0.
    require(X509_sign(ca.cert.get(), ca.key.get(), EVP_sha256()) > 0, "X509_sign");
    return ca;
}

// An intermediate CA signed by the given one, for server certificates only.
Authority makeIntermediate(const Authority& issuer, const char* commonName, const EVP_MD* digest = EVP_sha256()) {
    // The digest applies to this certificate's own signature by the issuer, not to what the
    // intermediate signs later. With pathlen:0 it may issue server certificates but no further
    // CAs.
    Authority ca;
    ca.key = newKey();
    ca.cert = newCertificate(ca.key.get(), commonName);
    X509_set_issuer_name(ca.cert.get(), X509_get_subject_name(issuer.cert.get()));
    addExtension(ca.cert.get(), issuer.cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(ca.cert.get(), issuer.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(ca.cert.get(), issuer.cert.get(), NID_subject_key_identifier, "hash");
    addExtension(ca.cert.get(), issuer.cert.get(), NID_authority_key_identifier, "keyid:always");
    require(X509_sign(ca.cert.get(), issuer.key.get(), digest) > 0, "X509_sign");
    return ca;
}

// The authorities and the trusted one's certificate, made once per process.
struct Authorities {
    // Members are initialised in declaration order, so trusted must stay ahead of the two
    // intermediates it signs.
    Authority trusted = makeAuthority("kelpa test CA");
    Authority intermediate = makeIntermediate(trusted, "kelpa test intermediate CA");
    Authority untrusted = makeAuthority("kelpa untrusted test CA");
    Authority sha1Intermediate = makeIntermediate(trusted, "kelpa SHA-1 intermediate CA", EVP_sha1());
    Authority rsa1024 = makeAuthority("kelpa RSA-1024 test CA", KeyPtr(EVP_RSA_gen(1024)));
    TestCertificateAuthority published;

    Authorities() {
        published.caCertificatePem = certificatePem(trusted.cert.get());
        published.certificate = QSslCertificate(published.caCertificatePem, QSsl::Pem);
    }
};

Authorities& authorities() {
    // A local static is built on the first call, and concurrent first calls wait for it to finish.
    static Authorities instance;
    return instance;
}

ServerCredentials signServerCertificate(const Authority& ca, const CertificateOrder& order, bool sendIssuer) {
    KeyPtr key = newKey();
    CertPtr cert = newCertificate(key.get(), "localhost");
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get()));
    // Replaces the validity set by newCertificate with one that began 30 days ago and ended
    // yesterday.
    if (order.expired) {
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30L * 24 * 3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), -24L * 3600);
    }

    QStringList names;
    for (const QString& entry : order.subjectAltNames) {
        const QString name =
            QHostAddress(entry).isNull() ? QStringLiteral("DNS:") + entry : QStringLiteral("IP:") + entry;
        if (!names.contains(name)) names.append(name);
    }
    const QByteArray altNames = names.join(QLatin1Char(',')).toLatin1();
    addExtension(cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), ca.cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert.get(), ca.cert.get(), NID_ext_key_usage, order.extendedKeyUsage);
    addExtension(cert.get(), ca.cert.get(), NID_subject_key_identifier, "hash");
    addExtension(cert.get(), ca.cert.get(), NID_authority_key_identifier, "keyid:always");
    addExtension(cert.get(), ca.cert.get(), NID_subject_alt_name, altNames.constData());
    require(X509_sign(cert.get(), ca.key.get(), order.sha1Signed ? EVP_sha1() : EVP_sha256()) > 0, "X509_sign");

    ServerCredentials credentials;
    credentials.certificate = QSslCertificate(certificatePem(cert.get()), QSsl::Pem);
    // A client that trusts just the root needs the intermediate from the server to build the path.
    if (sendIssuer) {
        credentials.chain.append(QSslCertificate(certificatePem(ca.cert.get()), QSsl::Pem));
    }
    // The algorithm given here must match the EC key that newKey makes.
    credentials.privateKey = QSslKey(keyPem(key.get()), QSsl::Ec, QSsl::Pem);
    require(!credentials.certificate.isNull() && !credentials.privateKey.isNull(), "loading the server credentials");
    return credentials;
}

}  // namespace

const TestCertificateAuthority& testCertificateAuthority() {
    return authorities().published;
}

ServerCredentials issueServerCertificate(const CertificateOrder& order) {
    // Signing shares the CA objects between threads; servers may start on several at once.
    static QMutex mutex;
    QMutexLocker lock(&mutex);
    using Issuer = CertificateOrder::Issuer;
    // The explicit return type keeps this a reference; an Authority owns its key and certificate
    // and cannot be copied.
    const Authority& ca = [&]() -> const Authority& {
        switch (order.issuer) {
        case Issuer::testCa: return authorities().trusted;
        case Issuer::intermediateCa: return authorities().intermediate;
        case Issuer::untrustedCa: return authorities().untrusted;
        case Issuer::sha1IntermediateCa: return authorities().sha1Intermediate;
        case Issuer::rsa1024Ca: return authorities().rsa1024;
        }
        std::abort();
    }();
    // The other issuers are self-signed roots, which a client must already hold, so they are not
    // sent.
    const bool isIntermediate = order.issuer == Issuer::intermediateCa || order.issuer == Issuer::sha1IntermediateCa;
    return signServerCertificate(ca, order, isIntermediate);
}

ServerCredentials issueServerCertificate(const QStringList& subjectAltNames, const QByteArray& caCertificatePem,
                                         const QByteArray& caKeyPem) {
    // This CA belongs to the call alone, so no lock is taken. Unreadable PEM leaves a null
    // pointer, which the check below turns into an abort.
    Authority ca;
    BIO* certificateInput = BIO_new_mem_buf(caCertificatePem.constData(), static_cast<int>(caCertificatePem.size()));
    ca.cert.reset(PEM_read_bio_X509(certificateInput, nullptr, nullptr, nullptr));
    BIO_free(certificateInput);
    BIO* keyInput = BIO_new_mem_buf(caKeyPem.constData(), static_cast<int>(caKeyPem.size()));
    ca.key.reset(PEM_read_bio_PrivateKey(keyInput, nullptr, nullptr, nullptr));
    BIO_free(keyInput);
    require(ca.cert && ca.key, "reading the given CA");
    CertificateOrder order;
    order.subjectAltNames = subjectAltNames;
    return signServerCertificate(ca, order, false);
}

// The certificate of the authority that signs orders with Issuer::rsa1024Ca.
QByteArray weakAuthorityPem() {
    return certificatePem(authorities().rsa1024.cert.get());
}

ServerCredentials issueServerCertificate(const QStringList& subjectAltNames, bool trusted) {
    CertificateOrder order;
    order.subjectAltNames = subjectAltNames;
    order.issuer = trusted ? CertificateOrder::Issuer::testCa : CertificateOrder::Issuer::untrustedCa;
    // Goes through the overload that takes the lock.
    return issueServerCertificate(order);
}

}  // namespace kelpa::test
