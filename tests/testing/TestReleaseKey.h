#pragma once

// A fresh Ed25519 key pair in memory, standing in for a publisher's release key in tests and
// benchmarks: its raw public key is what a build takes, its signature file what the publish tool
// writes beside the manifest.
#include <QByteArray>

#include <memory>

namespace kelpa::test {

class TestReleaseKey {
public:
    TestReleaseKey();
    ~TestReleaseKey();
    TestReleaseKey(const TestReleaseKey&) = delete;
    TestReleaseKey& operator=(const TestReleaseKey&) = delete;

    // The raw 32 bytes of the public key.
    QByteArray publicKey() const;
    // The 64-byte signature over the bytes.
    QByteArray sign(const QByteArray& bytes) const;
    // The signature file for a manifest: its signature in standard Base64 and a line end.
    QByteArray signatureFile(const QByteArray& manifest) const { return sign(manifest).toBase64() + '\n'; }

private:
    struct Key;
    std::unique_ptr<Key> m_key;
};

}  // namespace kelpa::test
