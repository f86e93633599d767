// The Ed25519 check against the test vectors of RFC 8032 (section 7.1), and what it must refuse.
#include "platform/Ed25519.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <vector>

using namespace kelpa;

namespace {

struct Vector {
    QByteArray publicKey;
    QByteArray message;
    QByteArray signature;
};

// TEST 1 (the empty message), TEST 2 and TEST 3.
const Vector test1{QByteArray::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),
                   {},
                   QByteArray::fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                                       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")};
const Vector test2{QByteArray::fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"),
                   QByteArray::fromHex("72"),
                   QByteArray::fromHex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                                       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00")};
const Vector test3{QByteArray::fromHex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"),
                   QByteArray::fromHex("af82"),
                   QByteArray::fromHex("6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
                                       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a")};

QByteArray withZeroAdded(QByteArray bytes) {
    return bytes.append('\0');
}

QByteArray withBitFlipped(QByteArray bytes, qsizetype index) {
    bytes[index] = static_cast<char>(bytes[index] ^ 0x01);
    return bytes;
}

}  // namespace

// Lengths are checked as given: a longer key or signature is not cut to size, a shorter one not padded.
TEST(Ed25519, VerifiesTheRfcVectorsAndNothingElse) {
    struct Case {
        const char* name;
        QByteArray publicKey;
        QByteArray message;
        QByteArray signature;
        bool verifies;
    };
    const std::vector<Case> cases = {
        {"test 1, the empty message", test1.publicKey, test1.message, test1.signature, true},
        {"test 2", test2.publicKey, test2.message, test2.signature, true},
        {"test 3", test3.publicKey, test3.message, test3.signature, true},
        {"another key", test3.publicKey, test2.message, test2.signature, false},
        {"another message", test2.publicKey, test3.message, test2.signature, false},
        {"one byte added to the message", test2.publicKey, withZeroAdded(test2.message), test2.signature, false},
        {"a bit of R changed", test2.publicKey, test2.message, withBitFlipped(test2.signature, 0), false},
        {"a bit of S changed", test2.publicKey, test2.message, withBitFlipped(test2.signature, 32), false},
        {"a bit of the key changed", withBitFlipped(test2.publicKey, 0), test2.message, test2.signature, false},
        {"31-byte key", test2.publicKey.left(31), test2.message, test2.signature, false},
        {"33-byte key", withZeroAdded(test2.publicKey), test2.message, test2.signature, false},
        {"empty key", {}, test2.message, test2.signature, false},
        {"empty signature", test2.publicKey, test2.message, {}, false},
        {"63-byte signature", test2.publicKey, test2.message, test2.signature.left(63), false},
        {"65-byte signature", test2.publicKey, test2.message, withZeroAdded(test2.signature), false},
    };
    for (const Case& c : cases) EXPECT_EQ(verifyEd25519(c.publicKey, c.message, c.signature), c.verifies) << c.name;
}

// A key of small order is the public half of no private key: the signature (R = the identity,
// S = 0) would verify under it for every message whose hash is a multiple of the key's order, and
// for every message at all under the identity. Each encoding a decoder takes for such a point is
// refused: the eight canonical ones, x = 0 with the sign bit set, and y = p or p + 1.
TEST(Ed25519, KeysOfSmallOrderVerifyNothing) {
    const char* smallOrder[] = {
        "0100000000000000000000000000000000000000000000000000000000000000",  // the identity
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
        "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
        "0000000000000000000000000000000000000000000000000000000000000080",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
        "0100000000000000000000000000000000000000000000000000000000000080",  // x = 0, sign bit set
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p, y = p + 1
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    };
    const QByteArray forged = QByteArray::fromHex("01").append(QByteArray(63, '\0'));
    for (const char* key : smallOrder) {
        // Under an order of at most 8, one of 64 messages has such a hash but for a chance of 2^-12.
        int verified = 0;
        for (int i = 0; i < 64; ++i) {
            const QByteArray message = QByteArray("version: ").append(QByteArray::number(i));
            verified += verifyEd25519(QByteArray::fromHex(key), message, forged) ? 1 : 0;
        }
        EXPECT_EQ(verified, 0) << key;
    }
    // A key beside them still verifies.
    EXPECT_TRUE(verifyEd25519(test2.publicKey, test2.message, test2.signature));
}
