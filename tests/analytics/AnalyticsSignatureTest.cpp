// The request signature against computations that do not use the code under test.
#include "testing/QtPrinting.h"

#include "analytics/AnalyticsSignature.h"

#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace kelpa;

namespace {

// HMAC-SHA256 from the openssl command: the key given as text (its bytes, as the product uses them)
// or as hexadecimal digits to decode.
QString opensslHmac(const QString& keyOption, const QByteArray& message) {
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-mac"), QStringLiteral("HMAC"),
                   QStringLiteral("-macopt"), keyOption, QStringLiteral("-r")});
    openssl.write(message);
    openssl.closeWriteChannel();
    EXPECT_TRUE(openssl.waitForFinished(30000));
    EXPECT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
    return QString::fromLatin1(openssl.readAllStandardOutput()).section(QLatin1Char(' '), 0, 0);
}

}  // namespace

TEST(Signature, Rfc4231Vectors) {
    // Test case 2 (key "Jefe") and test case 1 (key 0x0b × 20, which is not text: Latin-1 bytes below 0x80).
    EXPECT_EQ(hmacSHA256Hex(QStringLiteral("Jefe"), QStringLiteral("what do ya want for nothing?")),
              QStringLiteral("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
    EXPECT_EQ(hmacSHA256Hex(QString(20, QChar(0x0b)), QStringLiteral("Hi There")),
              QStringLiteral("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
}

TEST(Signature, ThirtyTwoKeyCharactersAreTheKeyBytesNotDecodedFromHex) {
    const QString key = QStringLiteral("0123456789abcdeffedcba9876543210");
    const QString requestID = QStringLiteral("5C3E1B7A-9D2F-4E8B-A6C1-0F9E8D7C6B5A");
    const QString signature = hmacSHA256Hex(key, requestID);
    EXPECT_EQ(signature, opensslHmac(QStringLiteral("key:") + key, requestID.toUtf8()));
    EXPECT_NE(signature, opensslHmac(QStringLiteral("hexkey:") + key, requestID.toUtf8()));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(signature).hasMatch());
    // Depends on the identifier and the key only.
    EXPECT_EQ(hmacSHA256Hex(key, requestID), signature);
    EXPECT_NE(hmacSHA256Hex(key, QStringLiteral("5C3E1B7A-9D2F-4E8B-A6C1-0F9E8D7C6B5B")), signature);
}
