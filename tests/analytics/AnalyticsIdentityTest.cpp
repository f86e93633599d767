// Machine, client and session identity, and the installer's version, on real files and folders.
#include "testing/QtPrinting.h"

#include "analytics/AnalyticsIdentity.h"
#include "analytics/AnalyticsService.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>

#include <sys/stat.h>

using namespace kelpa;

namespace {

// Lower-case digits do not match, so a 64-digit hash or a client id in another form cannot pass
// for a newly made identifier.
const QRegularExpression upperUuid(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));

// Makes missing parent folders first. A failed ASSERT here returns from this helper alone, and the
// calling test goes on. The file is closed on return, so its bytes are there for the code under
// test to read.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A file that is missing or cannot be opened gives the same empty result as an empty one; tests
// that care about the difference ask QFile::exists.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// SHA-256 from the openssl command, as an independent check of sha256Hex.
QString opensslSha256(const QByteArray& input) {
    QProcess openssl;
    // With -r the command prints the digest, a space and the input's name, so the first
    // space-separated section of the output is the bare hex text.
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-r")});
    openssl.write(input);
    // Gives openssl its end of input. Without this it would go on waiting for more bytes and the
    // wait below would run into its 30 seconds.
    openssl.closeWriteChannel();
    EXPECT_TRUE(openssl.waitForFinished(30000));
    return QString::fromLatin1(openssl.readAllStandardOutput()).section(QLatin1Char(' '), 0, 0);
}

// Each test gets a fresh temporary folder. The path helpers create nothing, so a test chooses the
// source of the identifier by what it writes: a machine-id file, a stored client id, or neither.
class Identity : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString machineId() const { return dir.filePath(QStringLiteral("machine-id")); }
    QString dataFolder() const { return dir.filePath(QStringLiteral("data")); }
    QString clientIdFile() const { return dir.filePath(QStringLiteral("data/kelpa/ga_client_id")); }
    IdentitySources sources() const { return {{machineId()}, dataFolder()}; }
};

}  // namespace

// The empty text and the non-ASCII one are there for the edges: openssl is fed the UTF-8 bytes, so
// sha256Hex must hash that encoding of the text.
TEST(IdentityHash, Sha256HexAgreesWithTheOpensslCommand) {
    for (const QString& text : {QString(), QStringLiteral("abc"), QStringLiteral("0f1e2d3c4b5a69788796a5b4c3d2e1f0"),
                                QStringLiteral("caf\u00e9 \u2603")}) {
        const QString hex = sha256Hex(text);
        EXPECT_EQ(hex, opensslSha256(text.toUtf8())) << text.toStdString();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(hex).hasMatch());
    }
    // FIPS 180-4's own example.
    EXPECT_EQ(sha256Hex(QStringLiteral("abc")),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

// The file ends in a line feed but the expected hash is taken without it, so both the case and the
// line end are normalised before hashing. The data folder must not even be created on this path.
TEST_F(Identity, WithAMachineIdTheHashOfItsLowerCaseTextAndNoFile) {
    writeFile(machineId(), "0F1E2D3C4B5A69788796A5B4C3D2E1F0\n");
    const QString upper = deviceIdentifier(sources());
    writeFile(machineId(), "0f1e2d3c4b5a69788796a5b4c3d2e1f0\n");
    const QString lower = deviceIdentifier(sources());
    EXPECT_EQ(upper, lower);
    EXPECT_EQ(lower, opensslSha256("0f1e2d3c4b5a69788796a5b4c3d2e1f0"));
    EXPECT_FALSE(QFile::exists(clientIdFile()));
    EXPECT_FALSE(QFile::exists(dataFolder()));
}

TEST_F(Identity, WithoutAMachineIdTheStoredClientIdAsStored) {
    struct Case {
        const char* name;
        QByteArray stored;  // null: no file
        bool kept;
    };
    // The byte-order mark stands in a literal of its own because a \x escape takes all hex digits
    // that follow: written together, \xbfabc would be read as one escape.
    const std::vector<Case> cases = {
        {"with a line end", "abc\n", true},
        {"white space around", "  abc  ", true},
        {"a UUID", "5C3E1B7A-9D2F-4E8B-A6C1-0F9E8D7C6B5A", true},
        {"with a byte-order mark",
         "\xef\xbb\xbf"
         "abc",
         true},
        {"empty", "", false},
        {"not UTF-8", "\xff\xfe\x41", false},
        {"missing", {}, false},
    };
    for (const Case& c : cases) {
        // The cases share one folder, so the file of the case before has to go; otherwise
        // "missing" would find the identifier that "not UTF-8" caused to be written.
        QFile::remove(clientIdFile());
        // isNull() tells "no file" from "empty file": {} is a null array, while "" is an empty one
        // that is not null and is written as a file of zero bytes.
        if (!c.stored.isNull()) writeFile(clientIdFile(), c.stored);
        const QString id = deviceIdentifier(sources());  // no machine-id file
        if (c.kept) {
            // Compared as bytes, so spaces, line end and byte-order mark must all survive the
            // decoding and come back unchanged.
            EXPECT_EQ(id.toUtf8(), c.stored) << c.name;
            EXPECT_EQ(readFile(clientIdFile()), c.stored) << c.name;
        } else {
            EXPECT_TRUE(upperUuid.match(id).hasMatch()) << c.name << ": " << id.toStdString();
            EXPECT_EQ(readFile(clientIdFile()), id.toUtf8()) << c.name << ": written without a line end";
        }
    }
}

// Under umask 000 the identifier file is still this user's alone, and so are the folders made for it.
TEST_F(Identity, TheStoredIdentifierIsOwnerOnlyWhateverTheUmask) {
    // A umask of 0 takes no mode bits away, so the narrow modes checked below must be asked for by
    // the code itself. The umask belongs to the whole process and is therefore put back right
    // after the call.
    const mode_t previous = ::umask(0);
    const QString created = loadOrCreateClientID(dataFolder());
    ::umask(previous);
    EXPECT_EQ(readFile(clientIdFile()), created.toUtf8());
    // Qt reports the owner's bits twice here, as Owner and as the current User, so mode 0600 reads
    // as four flags. A flag for Group or Other would break the equality.
    EXPECT_EQ(QFile::permissions(clientIdFile()),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    for (const QString& folder : QStringList{dataFolder(), dataFolder() + QStringLiteral("/kelpa")}) {
        // Mode 0700 in the same double notation, for the data folder and for the one inside it,
        // since both are created by the call.
        EXPECT_EQ(QFile::permissions(folder), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser |
                                                  QFile::WriteUser | QFile::ExeUser)
            << folder.toStdString();
    }
}

TEST_F(Identity, AnUnwritableFolderStillGivesAnIdentifierEachTime) {
    // A plain file where the "kelpa" folder should be: neither the folder nor the file can be made.
    writeFile(dir.filePath(QStringLiteral("data/kelpa")), "in the way");
    // Nothing can be stored, so the second call has nothing to find and makes another identifier.
    // The file in the way must be left as it was.
    const QString first = loadOrCreateClientID(dataFolder());
    const QString second = loadOrCreateClientID(dataFolder());
    EXPECT_TRUE(upperUuid.match(first).hasMatch());
    EXPECT_TRUE(upperUuid.match(second).hasMatch());
    EXPECT_NE(first, second);
    EXPECT_EQ(readFile(dir.filePath(QStringLiteral("data/kelpa"))), QByteArray("in the way"));
}

// The composition root derives the client identifier once per run and the service sends it as both
// "client_id" and "device_id": with a machine id that is the hash and no file is made; without one
// the file's identifier, the same in a later run; and when the file cannot be written, this run's
// new identifier, still one and the same for both.
TEST_F(Identity, TheIdentifierIsReadOncePerRun) {
    writeFile(machineId(), "0f1e2d3c4b5a69788796a5b4c3d2e1f0\n");
    const AnalyticsEnvironment environment;
    {
        // No event is sent in this test, so the services need no session.
        const AnalyticsService service(deviceIdentifier(sources()), nullptr, environment);
        EXPECT_EQ(service.clientID(), sha256Hex(QStringLiteral("0f1e2d3c4b5a69788796a5b4c3d2e1f0")));
        EXPECT_EQ(service.deviceID(), service.clientID());
        EXPECT_FALSE(QFile::exists(clientIdFile()));
    }
    // Without the machine id, the next call falls back to the stored file, which does not exist
    // yet and is created by it.
    QFile::remove(machineId());
    const AnalyticsService firstRun(deviceIdentifier(sources()), nullptr, environment);
    EXPECT_TRUE(upperUuid.match(firstRun.clientID()).hasMatch());
    EXPECT_EQ(firstRun.deviceID(), firstRun.clientID());
    EXPECT_EQ(readFile(clientIdFile()), firstRun.clientID().toUtf8());
    const AnalyticsService laterRun(deviceIdentifier(sources()), nullptr, environment);
    EXPECT_EQ(laterRun.clientID(), firstRun.clientID());
    EXPECT_EQ(laterRun.deviceID(), firstRun.clientID());

    // A plain file where the "kelpa" folder should be: the identifier cannot be stored.
    ASSERT_TRUE(QDir(dir.filePath(QStringLiteral("data/kelpa"))).removeRecursively());
    // The folder went together with the identifier in it, so this run can neither read the old one
    // nor store a new one.
    writeFile(dir.filePath(QStringLiteral("data/kelpa")), "in the way");
    const AnalyticsService unstored(deviceIdentifier(sources()), nullptr, environment);
    EXPECT_TRUE(upperUuid.match(unstored.clientID()).hasMatch());
    EXPECT_NE(unstored.clientID(), firstRun.clientID());
    EXPECT_EQ(unstored.deviceID(), unstored.clientID());
}

TEST(SessionID, SecondsThenFourRandomDigitsFrom1000To9999) {
    // The id is the seconds times 10000 plus the random part: 1709294400999 ms gives 1709294400 s,
    // and with a draw of 4321 the id is 17092944004321. Dividing by 10000 gives the seconds back,
    // the remainder the draw.
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1709294400999, Qt::UTC);  // fraction dropped
    // A set drops repeats. On average 2000 draws from 9000 values leave about 1790 different ones,
    // so the bound of 1500 leaves room for chance and still catches a much narrower range.
    std::set<qint64> randomParts;
    for (int i = 0; i < 2000; ++i) {
        const qint64 id = newSessionID(now);
        EXPECT_EQ(id / 10000, 1709294400);
        const qint64 r = id % 10000;
        EXPECT_GE(r, 1000);
        EXPECT_LE(r, 9999);
        randomParts.insert(r);
    }
    // Drawn, not fixed: 2000 draws from 9000 values are nearly all different.
    EXPECT_GT(randomParts.size(), 1500u);
    EXPECT_EQ(newSessionID(QDateTime::fromSecsSinceEpoch(0, Qt::UTC)) / 10000, 0);
}

TEST(SessionID, TheServiceUsesTheWallClock) {
    QTemporaryDir dir;
    // The two readings bracket the construction, so the check holds even when a second turns over
    // in between.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const AnalyticsService service(QStringLiteral("client"), nullptr, AnalyticsEnvironment{QString(), {}, nullptr});
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    EXPECT_GE(service.sessionID() / 10000, before);
    EXPECT_LE(service.sessionID() / 10000, after);
}

// Each case is read twice, directly and through a service whose environment names the same path,
// so both must agree on the fallback "unknown". Text is taken as it stands, with its spaces; a
// value of another type counts as missing.
TEST(InstallerVersion, ShortVersionTextElseUnknown) {
    struct Case {
        const char* name;
        QByteArray dict;  // null: no file
        QString expected;
    };
    const std::vector<Case> cases = {
        {"text", "<key>CFBundleShortVersionString</key><string>2.4.1</string>", QStringLiteral("2.4.1")},
        {"text as is", "<key>CFBundleShortVersionString</key><string> 2.4 beta </string>",
         QStringLiteral(" 2.4 beta ")},
        {"missing key", "<key>CFBundleVersion</key><string>241</string>", QStringLiteral("unknown")},
        {"not text", "<key>CFBundleShortVersionString</key><integer>2</integer>", QStringLiteral("unknown")},
        {"no file", {}, QStringLiteral("unknown")},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Contents/Info.plist"));
        if (!c.dict.isNull()) {
            writeFile(path, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + c.dict +
                                "</dict></plist>\n");
        }
        EXPECT_EQ(readInstallerVersion(path), c.expected) << c.name;
        AnalyticsEnvironment environment{path, {}, nullptr};
        EXPECT_EQ(AnalyticsService(QStringLiteral("client"), nullptr, environment).installerVersion(), c.expected)
            << c.name;
    }
    // A file that is not a property list.
    QTemporaryDir dir;
    // Here the file exists but does not parse, unlike "no file" above; the result is the same.
    writeFile(dir.filePath(QStringLiteral("Info.plist")), "CFBundleShortVersionString = 1.0");
    EXPECT_EQ(readInstallerVersion(dir.filePath(QStringLiteral("Info.plist"))), QStringLiteral("unknown"));
}

TEST(DeliveryFields, FourAttemptsWaitsOfOneTwoFourAndTenSecondTimeOut) {
    QTemporaryDir dir;
    const AnalyticsService service(QStringLiteral("client"), nullptr, AnalyticsEnvironment{QString(), {}, nullptr});
    EXPECT_EQ(service.maxAttempts(), 4);
    // Three waits suffice for four attempts, as they lie between them. The parentheses keep the
    // commas of the braced list from splitting the macro's arguments.
    EXPECT_EQ(service.retryDelays(), (QList<double>{1.0, 2.0, 4.0}));
    EXPECT_EQ(service.timeout(), 10.0);
}
