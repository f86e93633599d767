// The installer's uses of libcrypto when it cannot be loaded: CTest runs these with a libcrypto.so.3
// that has no function in it first on the library path (CMakeLists.txt). Hashing fails as an
// unreadable file and the release signature as unverified; nothing crashes and nothing passes.
#include "flow/ReleaseSignatureError.h"
#include "install/FileHasher.h"
#include "platform/CryptoLibrary.h"
#include "platform/Ed25519.h"
#include "platform/Sha512.h"
#include "platform/TlsTrustFiles.h"
#include "release/ReleaseSignature.h"
#include "testing/TestFiles.h"

#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

using namespace kelpa;

namespace {

// RFC 8032, section 7.1, TEST 2: a signature that verifies wherever libcrypto is loaded.
const QByteArray publicKey = QByteArray::fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const QByteArray message = QByteArray::fromHex("72");
const QByteArray signature = QByteArray::fromHex(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");

bool isUnreadable(const ErrorPtr& error) {
    return FileHasher::asHashError(error) != nullptr;
}

// Each case starts with the check that the library without functions is the one dlopen found.
class WithoutLibcrypto : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cryptoLibrary(), nullptr) << "run by CTest, which puts the stand-in libcrypto on the library path";
    }
};

}  // namespace

TEST_F(WithoutLibcrypto, EveryFileIsUnreadableToTheHasher) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const QByteArray& content :
         {QByteArray(), QByteArray("abc"), QByteArray(FileHasher::readBufferSize + 1, 'x')}) {
        const QString path = dir.filePath(QStringLiteral("file-%1").arg(content.size()));
        test::touch(path, content);
        const QUrl url = QUrl::fromLocalFile(path);
        const auto digest = FileHasher::sha512Base64(url);
        ASSERT_FALSE(digest.ok()) << content.size();
        EXPECT_TRUE(isUnreadable(digest.error())) << content.size();
        const auto hashed = FileHasher::sha512Base64WithIdentity(url);
        ASSERT_FALSE(hashed.ok()) << content.size();
        EXPECT_TRUE(isUnreadable(hashed.error())) << content.size();
    }
    Sha512 digest;
    EXPECT_FALSE(digest.update("abc"));
    EXPECT_TRUE(digest.finish().isEmpty());
}

TEST_F(WithoutLibcrypto, AGoodSignatureIsUnverified) {
    EXPECT_FALSE(verifyEd25519(publicKey, message, signature));
    const Result<void> checked = verifyReleaseSignature(message, signature.toBase64() + '\n', {publicKey});
    ASSERT_FALSE(checked.ok());
    ASSERT_NE(asReleaseSignatureError(checked.error()), nullptr);
    EXPECT_EQ(asReleaseSignatureError(checked.error())->check(), ReleaseSignatureError::Check::unverified);
}

TEST_F(WithoutLibcrypto, NoAuthoritiesForTheDownloadSession) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("extra.pem"));
    test::touch(path, "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n");
    EXPECT_TRUE(systemAuthoritiesDirectory().isEmpty());
    EXPECT_TRUE(extraAuthoritiesPem({path}).isEmpty());
}
