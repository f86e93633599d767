#pragma once

#include "support/Result.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace kelpa::publish {

// The publisher's Ed25519 release key, read from a PEM file as `openssl genpkey -algorithm ed25519`
// writes it (unencrypted). Signs manifests; never prints or writes the private key.
class ReleaseSigner {
public:
    static Result<std::shared_ptr<ReleaseSigner>> fromPrivateKeyFile(const QString& path);
    ~ReleaseSigner();
    ReleaseSigner(const ReleaseSigner&) = delete;
    ReleaseSigner& operator=(const ReleaseSigner&) = delete;

    // "latest-mac.yml.sig": the standard Base64 of the 64-byte signature over the bytes, one line.
    Result<QByteArray> signatureFile(const QByteArray& manifest) const;

private:
    struct Key;
    explicit ReleaseSigner(std::unique_ptr<Key> key);
    std::unique_ptr<Key> m_key;
};

// The public key of a PEM file holding an Ed25519 private or public key, as a build takes it: its
// raw 32 bytes in standard Base64.
Result<QString> releasePublicKeyText(const QString& path);

}  // namespace kelpa::publish
