/*
 * Tests the publishing tool from outside: each test runs its binary as a child process, then
 * checks the exit code, the printed text and the files in the output folder. The fixture builds a
 * small valid bundle, which a test may alter or zip before it publishes. Manifests are read back
 * with ReleaseInfoParser and signatures with verifyReleaseSignature, so writer and reader are held
 * to the same format. The bsdtar and openssl programs serve as independent makers and checkers of
 * archives, keys and signatures. The output folder starts out absent, and many tests take its
 * continued absence as proof that a refused run wrote nothing.
 */
#include "ManifestWriter.h"
#include "flow/ReleaseSignatureError.h"
#include "release/ReleaseInfoParser.h"
#include "release/ReleaseSignature.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <utility>
#include <vector>

using namespace kelpa;

namespace {

const QUrl kBase(QStringLiteral("https://releases.kelpa.test/download/"));

// A file that cannot be opened reads as empty, just like an empty one, so a test that depends on
// the bytes has to check for that itself.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Makes missing parent folders first. The mode is set explicitly at the end, so the umask does not
// affect it. A failed ASSERT here leaves only this helper: the test is marked failed but runs on.
void writeFile(const QString& path, const QByteArray& bytes, QFile::Permissions permissions) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    ASSERT_TRUE(file.setPermissions(permissions));
}

// An exit code of -1 stands for a program that did not start, crashed or ran out of time. Tests
// that expect exactly 1 therefore tell an orderly refusal from a crash.
struct ToolRun {
    int exitCode = -1;
    QByteArray output;
};

// Both output channels are merged, so a message is found whichever one it was printed to. After 60
// seconds the default result is returned, and the QProcess destructor kills a child that still
// runs.
ToolRun runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60000)) return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAll()};
}

// The macro must expand to a string literal, since QStringLiteral takes nothing else.
ToolRun publish(const QStringList& arguments) {
    return runTool(QStringLiteral(KELPA_PUBLISH_BINARY), arguments);
}

// A null argument leaves its key out of the property list, while an empty but non-null one writes
// an empty string element. The text is inserted without XML escaping, so callers must pass values
// that need none.
QByteArray infoPlist(const QByteArray& version, const QByteArray& executable = "kelpa") {
    QByteArray text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    if (!executable.isNull()) text += "  <key>CFBundleExecutable</key>\n  <string>" + executable + "</string>\n";
    if (!version.isNull()) text += "  <key>CFBundleShortVersionString</key>\n  <string>" + version + "</string>\n";
    return text + "</dict>\n</plist>\n";
}

// Mode 0644.
const QFile::Permissions readable = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
// Mode 0755: the same plus the execute bit for everyone.
const QFile::Permissions executable = readable | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;

// A small bundle with what a real one holds: its Info.plist (version 2.6.0, program "kelpa"), the
// executable, a nested resource, a relative link.
class PublishToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // its scratch folder.
        ASSERT_TRUE(work.isValid());
        bundle = work.filePath(QStringLiteral("in/kelpa.app"));
        setBundleVersion("2.6.0");
        writeFile(bundle + QStringLiteral("/Contents/MacOS/kelpa"), "#!/bin/sh\nexit 0\n", executable);
        // Mode 0640 differs from both constants above, so an archive that put a default mode in
        // place of the real one would be noticed. The content is larger than 64 KiB.
        writeFile(bundle + QStringLiteral("/Contents/Resources/strings.txt"), QByteArray(70000, 'k'),
                  QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
        // The target is relative to the link's own folder, Contents, and not to the working
        // directory of the test.
        ASSERT_TRUE(QFile::link(QStringLiteral("Resources/strings.txt"), bundle + QStringLiteral("/Contents/current")));
        // Only the path is set here. The folder is left for the tool to create, which lets tests
        // check that a refused run did not even do that.
        output = work.filePath(QStringLiteral("out"));
    }

    // Replaces the whole Info.plist and names the program "kelpa" again, so it also repairs a
    // property list that a test has damaged or removed.
    void setBundleVersion(const QByteArray& version) {
        writeFile(bundle + QStringLiteral("/Contents/Info.plist"), infoPlist(version), readable);
    }

    // The bundle zipped as a publisher on the target system may ship it: the folder at the top.
    QString zipOfBundle(const QString& name) {
        // Takes the bundle as it is at the time of the call, so changes meant to be in the ZIP
        // must come first. The -C option enters the parent folder, which makes the entries start
        // with kelpa.app/ and not with the scratch path.
        const QString zip = work.filePath(name);
        const ToolRun zipped =
            runTool(QStringLiteral("bsdtar"),
                    {QStringLiteral("--format"), QStringLiteral("zip"), QStringLiteral("-cf"), zip,
                     QStringLiteral("-C"), QFileInfo(bundle).absolutePath(), QStringLiteral("kelpa.app")});
        EXPECT_EQ(zipped.exitCode, 0) << zipped.output.toStdString();
        return zip;
    }

    // The manifest parsed with the installer's own parser; the test fails when it does not parse.
    ReleaseInfo parsedManifest() {
        const QString text = QString::fromUtf8(readAll(output + QStringLiteral("/latest-mac.yml")));
        auto parsed = ReleaseInfoParser::parse(text, kBase);
        // A parse failure is recorded without ending the test, and the empty ReleaseInfo returned
        // then also fails the caller's comparison instead of dereferencing a missing value.
        EXPECT_TRUE(parsed.ok()) << text.toStdString();
        return parsed ? *parsed : ReleaseInfo{};
    }

    QTemporaryDir work;
    QString bundle;
    QString output;
};

// The form in which the manifest carries a digest: the 64 raw bytes in base64, not in hex.
QString sha512Base64(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toBase64());
}

TEST_F(PublishToolTest, BundleFolderBecomesZipAndManifestThatTheParserReads) {
    // The bundle has to carry the same version as --version, because the tool refuses a pair that
    // differs.
    setBundleVersion("2.5.1");
    const ToolRun run = publish({QStringLiteral("--version"), QStringLiteral("2.5.1"), QStringLiteral("--output"),
                                 output, QStringLiteral("--app"), bundle});
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();

    const QString archive = output + QStringLiteral("/kelpa-2.5.1-mac.zip");
    const QByteArray bytes = readAll(archive);
    ASSERT_FALSE(bytes.isEmpty());
    const ReleaseInfo info = parsedManifest();
    EXPECT_EQ(info.version, QStringLiteral("2.5.1"));
    EXPECT_EQ(info.downloadURL, QUrl(QStringLiteral("https://releases.kelpa.test/download/kelpa-2.5.1-mac.zip")));
    EXPECT_EQ(info.sha512, sha512Base64(bytes));
    EXPECT_EQ(info.fileSizeBytes, bytes.size());
    // No unfinished archive may stay beside the published one.
    EXPECT_FALSE(QFileInfo::exists(archive + QStringLiteral(".partial")));

    // The archive holds the bundle as extraction gives it back: link kept as a link, modes kept.
    const QString extracted = work.filePath(QStringLiteral("x"));
    ASSERT_TRUE(QDir().mkpath(extracted));
    const ToolRun untar = runTool(QStringLiteral("bsdtar"), {QStringLiteral("-x"), QStringLiteral("-f"), archive,
                                                             QStringLiteral("-C"), extracted});
    ASSERT_EQ(untar.exitCode, 0) << untar.output.toStdString();
    const QString app = extracted + QStringLiteral("/kelpa.app/Contents");
    // symLinkTarget() returns an absolute path, so this holds only if the link resolves inside the
    // extraction folder; one that pointed back into the source bundle would fail.
    EXPECT_EQ(QFileInfo(app + QStringLiteral("/current")).symLinkTarget(),
              QFileInfo(app + QStringLiteral("/Resources/strings.txt")).absoluteFilePath());
    EXPECT_TRUE(QFileInfo(app + QStringLiteral("/current")).isSymLink());
    EXPECT_EQ(QFileInfo(app + QStringLiteral("/MacOS/kelpa")).permissions(),
              QFileInfo(bundle + QStringLiteral("/Contents/MacOS/kelpa")).permissions());
    EXPECT_EQ(QFileInfo(app + QStringLiteral("/Resources/strings.txt")).permissions(),
              QFileInfo(bundle + QStringLiteral("/Contents/Resources/strings.txt")).permissions());
    EXPECT_EQ(readAll(app + QStringLiteral("/Resources/strings.txt")), QByteArray(70000, 'k'));
}

// Publishes a ready ZIP under a chosen name. The archive must be copied byte for byte, and the
// manifest is compared line by line, so the order of its keys and its indentation are fixed here
// too.
TEST_F(PublishToolTest, ManifestHasTheFileRecordAndTheTopLevelFallbacks) {
    setBundleVersion("3.0.0-beta.2");
    const QString zip = zipOfBundle(QStringLiteral("ready.zip"));
    const ToolRun run =
        publish({QStringLiteral("--version"), QStringLiteral("3.0.0-beta.2"), QStringLiteral("--output"), output,
                 QStringLiteral("--zip"), zip, QStringLiteral("--name"), QStringLiteral("kelpa-mac.zip")});
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();

    const QByteArray bytes = readAll(zip);
    EXPECT_EQ(readAll(output + QStringLiteral("/kelpa-mac.zip")), bytes);
    const QString digest = sha512Base64(bytes);
    const QStringList lines = QString::fromUtf8(readAll(output + QStringLiteral("/latest-mac.yml"))).split(u'\n');
    // Name and digest appear twice: once in the files list and once at the top level. Both must
    // describe the same archive.
    const QStringList expected{QStringLiteral("version: 3.0.0-beta.2"),
                               QStringLiteral("files:"),
                               QStringLiteral("  - url: kelpa-mac.zip"),
                               QStringLiteral("    sha512: ") + digest,
                               QStringLiteral("    size: ") + QString::number(bytes.size()),
                               QStringLiteral("path: kelpa-mac.zip"),
                               QStringLiteral("sha512: ") + digest};
    ASSERT_EQ(lines.size(), expected.size() + 2);  // the date line and the empty text after the last line feed
    // The first seven lines are fixed. Index 7 is the release date, which changes with each run,
    // so only its shape is checked below: UTC with milliseconds, in quotes.
    EXPECT_EQ(lines.mid(0, expected.size()), expected);
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^releaseDate: '\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z'$"))
            .match(lines.at(expected.size()))
            .hasMatch())
        << lines.at(expected.size()).toStdString();
    EXPECT_EQ(lines.last(), QString());
}

TEST_F(PublishToolTest, RefusesWhatWouldNotReadBackAsWritten) {
    struct Case {
        QString version;
        QString name;
    };
    // The line feed would add a second path key to the manifest, and " #" starts a YAML comment,
    // so "1.0 # note" would read back as "1.0". The third case has no version at all. The last two
    // have a good version, so only the name can be at fault: one leaves the folder, the other does
    // not end in .zip.
    const Case cases[] = {
        {QStringLiteral("1.0\npath: evil.zip"), QString()},
        {QStringLiteral("1.0 # note"), QString()},
        {QString(), QString()},
        {QStringLiteral("1.0"), QStringLiteral("../kelpa.zip")},
        {QStringLiteral("1.0"), QStringLiteral("kelpa.dmg")},
    };
    for (const Case& c : cases) {
        // The bundle's own version, given again and taken from the bundle.
        setBundleVersion(c.version.toUtf8());
        // Each case runs twice, with the version passed as an option and with the bundle as its
        // only source, because both ways lead into the manifest.
        for (const bool given : {true, false}) {
            QStringList arguments{QStringLiteral("--output"), output, QStringLiteral("--app"), bundle};
            if (given) arguments << QStringLiteral("--version") << c.version;
            // An empty name in the table means that the option is not given and the default name
            // applies.
            if (!c.name.isEmpty()) arguments << QStringLiteral("--name") << c.name;
            EXPECT_NE(publish(arguments).exitCode, 0) << c.version.toStdString() << " " << c.name.toStdString();
            EXPECT_FALSE(QFileInfo::exists(output + QStringLiteral("/latest-mac.yml")));
        }
    }
    // Back to a good version, so that the next refusal can only come from the folder: it is the
    // parent of the bundle and has no Contents of its own.
    setBundleVersion("1.0");
    // A folder that is not the application bundle is refused too.
    EXPECT_NE(publish({QStringLiteral("--version"), QStringLiteral("1.0"), QStringLiteral("--output"), output,
                       QStringLiteral("--app"), work.filePath(QStringLiteral("in"))})
                  .exitCode,
              0);
    // The counterpart to the refusals, called directly: dots, a plus sign and an underscore are
    // allowed in a version.
    EXPECT_TRUE(publish::isPublishableVersion(QStringLiteral("10.2.3+build_7")));
}

// ---- Signed releases

ToolRun openssl(const QStringList& arguments) {
    return runTool(QStringLiteral("openssl"), arguments);
}

// A release key made the way a publisher makes one.
QString makeEd25519Key(const QTemporaryDir& dir, const QString& name) {
    // The key is an unencrypted PEM file inside the fixture's temporary folder and goes away with
    // it. If openssl fails, the test is marked failed but still gets the path.
    const QString path = dir.filePath(name);
    const ToolRun made = openssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("ed25519"),
                                  QStringLiteral("-out"), path});
    EXPECT_EQ(made.exitCode, 0) << made.output.toStdString();
    return path;
}

// The names that appeared in a folder while it was watched, in order: renamed into place, or
// linked into place from an unnamed temporary file (what QSaveFile does for a new file).
class RenameWatch {
public:
    // The folder must exist already, and the watch must be made before the tool runs, as inotify
    // reports only what happens after it was added. IN_NONBLOCK lets names() stop at an empty
    // queue instead of waiting for more events.
    explicit RenameWatch(const QString& folder) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (m_fd >= 0) inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), IN_MOVED_TO | IN_CREATE);
    }
    ~RenameWatch() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    RenameWatch(const RenameWatch&) = delete;
    RenameWatch& operator=(const RenameWatch&) = delete;

    // Drains the queued events into m_names and returns every name since construction, so a second
    // call repeats the earlier ones. If inotify could not be set up, the list stays empty.
    QStringList names() {
        // Aligned because the bytes are read in place as inotify_event. One record takes at most
        // 16 + 255 + 1 = 272 bytes, so the buffer holds 16 of the longest; read() fails when not
        // even the next record fits.
        alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
        for (;;) {
            const ssize_t length = ::read(m_fd, buffer, sizeof buffer);
            // Normally the end of the queue, which a non-blocking read reports as an error.
            if (length <= 0) break;
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // The length is 0 when an event concerns the folder itself. Otherwise the name is
                // padded with zero bytes, and decoding stops at the first of them.
                if (event->len) m_names.append(QFile::decodeName(event->name));
                // The length includes the padding: "latest-mac.yml" with its zero byte is 15
                // bytes, padded to 16, so the next record starts 32 bytes further on.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return m_names;
    }

private:
    int m_fd;
    QStringList m_names;
};

TEST_F(PublishToolTest, SigningKeySignsTheManifestsExactBytesAndTheBuildsFormOfItsPublicKeyVerifies) {
    const QString key = makeEd25519Key(work, QStringLiteral("release.key"));
    // Made here rather than by the tool, since a missing folder cannot be watched.
    ASSERT_TRUE(QDir().mkpath(output));
    RenameWatch watch(output);
    const ToolRun run = publish({QStringLiteral("--version"), QStringLiteral("2.6.0"), QStringLiteral("--output"),
                                 output, QStringLiteral("--app"), bundle, QStringLiteral("--signing-key"), key});
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    // Each file appears whole under its name, the archive first and the manifest last; nothing else
    // is left.
    const QStringList published{QStringLiteral("kelpa-2.6.0-mac.zip"), QStringLiteral("latest-mac.yml.sig"),
                                QStringLiteral("latest-mac.yml")};
    QStringList appeared = watch.names();
    // IN_CREATE also reports temporary files under their own names; these are dropped. A published
    // name that appeared twice would stay twice and fail the comparison.
    appeared.removeIf([&](const QString& name) { return !published.contains(name); });
    EXPECT_EQ(appeared, published);
    // Hidden files are listed too, so a leftover temporary whose name starts with a dot is found.
    QStringList left = QDir(output).entryList(QDir::Files | QDir::Hidden);
    left.sort();
    // Sorted by name, latest-mac.yml comes before latest-mac.yml.sig, hence the order 0, 2, 1.
    EXPECT_EQ(left, (QStringList{published[0], published[2], published[1]}));

    const QString manifestFile = output + QStringLiteral("/latest-mac.yml");
    const QString signatureFile = manifestFile + QStringLiteral(".sig");
    const QByteArray manifest = readAll(manifestFile);
    const QByteArray signature = readAll(signatureFile);
    // An Ed25519 signature is 64 bytes, which is 88 characters in base64 (86 and two padding
    // signs), plus the line feed: 89.
    ASSERT_EQ(signature.size(), 89) << signature.toStdString();
    EXPECT_TRUE(signature.endsWith('\n'));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9+/]{86}==\\n$"))
                    .match(QString::fromLatin1(signature))
                    .hasMatch());
    EXPECT_EQ(parsedManifest().version, QStringLiteral("2.6.0"));

    // The public key as the build takes it, from the private key file and from its public half.
    const ToolRun printed = publish({QStringLiteral("--public-key"), key});
    ASSERT_EQ(printed.exitCode, 0) << printed.output.toStdString();
    // The key is 32 bytes, so 43 base64 characters and one padding sign once the line feed is
    // trimmed.
    const QByteArray publicText = printed.output.trimmed();
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[A-Za-z0-9+/]{43}=$")).match(QString::fromLatin1(publicText)).hasMatch())
        << publicText.toStdString();
    const QString publicPem = work.filePath(QStringLiteral("release.pub"));
    ASSERT_EQ(openssl({QStringLiteral("pkey"), QStringLiteral("-in"), key, QStringLiteral("-pubout"),
                       QStringLiteral("-out"), publicPem})
                  .exitCode,
              0);
    // Both halves of the key pair must print the same text, so a publisher can get the build's
    // value without the private key at hand.
    EXPECT_EQ(publish({QStringLiteral("--public-key"), publicPem}).output.trimmed(), publicText);
    // The raw key is the end of the public key's DER form.
    const QString publicDer = work.filePath(QStringLiteral("release.der"));
    ASSERT_EQ(openssl({QStringLiteral("pkey"), QStringLiteral("-pubin"), QStringLiteral("-in"), publicPem,
                       QStringLiteral("-outform"), QStringLiteral("DER"), QStringLiteral("-out"), publicDer})
                  .exitCode,
              0);
    // The DER form is 44 bytes: a 12-byte header that names the algorithm, then the 32 key bytes.
    EXPECT_EQ(readAll(publicDer).right(32).toBase64(), publicText);

    // The installer's own check accepts it; so does openssl over the file's bytes.
    const QByteArray rawKey = QByteArray::fromBase64(publicText);
    EXPECT_TRUE(verifyReleaseSignature(manifest, signature, {rawKey}).ok());
    const QString signatureBin = work.filePath(QStringLiteral("sig.bin"));
    QFile bin(signatureBin);
    ASSERT_TRUE(bin.open(QIODevice::WriteOnly));
    // openssl expects the raw 64 bytes, not the base64 text with its line feed.
    bin.write(QByteArray::fromBase64(signature.trimmed()));
    bin.close();
    // With -rawin openssl takes the manifest itself as the message and not as a digest made
    // beforehand, which is what Ed25519 signs.
    const ToolRun verified = openssl({QStringLiteral("pkeyutl"), QStringLiteral("-verify"), QStringLiteral("-pubin"),
                                      QStringLiteral("-inkey"), publicPem, QStringLiteral("-rawin"),
                                      QStringLiteral("-in"), manifestFile, QStringLiteral("-sigfile"), signatureBin});
    EXPECT_EQ(verified.exitCode, 0) << verified.output.toStdString();
    // Another key does not verify it.
    const QString other = makeEd25519Key(work, QStringLiteral("other.key"));
    const QByteArray otherKey =
        QByteArray::fromBase64(publish({QStringLiteral("--public-key"), other}).output.trimmed());
    EXPECT_FALSE(verifyReleaseSignature(manifest, signature, {otherKey}).ok());
}

// Covers a fresh output folder; the case where an earlier signature lies there has its own test at
// the end.
TEST_F(PublishToolTest, WithoutASigningKeyNoSignatureIsWritten) {
    const ToolRun run = publish({QStringLiteral("--version"), QStringLiteral("2.6.0"), QStringLiteral("--output"),
                                 output, QStringLiteral("--app"), bundle});
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(QFileInfo::exists(output + QStringLiteral("/latest-mac.yml")));
    EXPECT_FALSE(QFileInfo::exists(output + QStringLiteral("/latest-mac.yml.sig")));
}

// A key that cannot sign fails the run before anything is written.
TEST_F(PublishToolTest, AKeyThatIsNoUnencryptedEd25519PrivateKeyWritesNothing) {
    const QString ed25519 = makeEd25519Key(work, QStringLiteral("release.key"));
    // A proper private key, but of another algorithm.
    const QString ec = work.filePath(QStringLiteral("ec.key"));
    ASSERT_EQ(
        openssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("EC"),
                 QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-out"), ec})
            .exitCode,
        0);
    const QString encrypted = work.filePath(QStringLiteral("encrypted.key"));
    ASSERT_EQ(openssl({QStringLiteral("pkey"), QStringLiteral("-in"), ed25519, QStringLiteral("-aes256"),
                       QStringLiteral("-passout"), QStringLiteral("pass:secret"), QStringLiteral("-out"), encrypted})
                  .exitCode,
              0);
    const QString publicOnly = work.filePath(QStringLiteral("release.pub"));
    ASSERT_EQ(openssl({QStringLiteral("pkey"), QStringLiteral("-in"), ed25519, QStringLiteral("-pubout"),
                       QStringLiteral("-out"), publicOnly})
                  .exitCode,
              0);
    // In turn: the wrong algorithm, a key that needs a passphrase, a public half only, a path with
    // no file and a folder in place of a file.
    const QStringList keys = {ec, encrypted, publicOnly, work.filePath(QStringLiteral("absent.key")), bundle};
    for (const QString& key : keys) {
        const ToolRun run = publish({QStringLiteral("--version"), QStringLiteral("2.6.0"), QStringLiteral("--output"),
                                     output, QStringLiteral("--app"), bundle, QStringLiteral("--signing-key"), key});
        EXPECT_NE(run.exitCode, 0) << key.toStdString();
        // An error message must not print the key file's contents.
        EXPECT_FALSE(run.output.contains("PRIVATE KEY")) << key.toStdString();
        // The folder itself must be absent, which shows that the key is checked before the output
        // is even prepared.
        EXPECT_FALSE(QFileInfo::exists(output)) << key.toStdString();
    }
    EXPECT_NE(publish({QStringLiteral("--public-key"), ec}).exitCode, 0);
    // The key is good here, so it is the combination of printing a key and publishing options that
    // is refused.
    EXPECT_NE(
        publish({QStringLiteral("--public-key"), ed25519, QStringLiteral("--version"), QStringLiteral("1.0")}).exitCode,
        0);
}

}  // namespace

namespace {

// The version the window shows while downloading is the manifest's: it must be the bundle's own.
TEST_F(PublishToolTest, TakesTheVersionFromTheBundleAndRefusesAnotherOne) {
    // The ZIP is made once, before the first pass, and holds the unchanged bundle. Folder and ZIP
    // must then behave the same, message included.
    for (const QString& source : {bundle, zipOfBundle(QStringLiteral("ready.zip"))}) {
        const QString option = source == bundle ? QStringLiteral("--app") : QStringLiteral("--zip");
        const ToolRun other = publish(
            {QStringLiteral("--version"), QStringLiteral("2.6.1"), QStringLiteral("--output"), output, option, source});
        EXPECT_EQ(other.exitCode, 1);
        EXPECT_TRUE(other.output.contains("--version '2.6.1' differs from the bundle's own version '2.6.0'"))
            << other.output.toStdString();
        EXPECT_FALSE(QFileInfo::exists(output));

        // Without --version the bundle's own 2.6.0 has to reach both the manifest and the
        // archive's name.
        const ToolRun taken = publish({QStringLiteral("--output"), output, option, source});
        ASSERT_EQ(taken.exitCode, 0) << taken.output.toStdString();
        EXPECT_EQ(parsedManifest().version, QStringLiteral("2.6.0"));
        EXPECT_TRUE(QFileInfo::exists(output + QStringLiteral("/kelpa-2.6.0-mac.zip")));
        // The next pass again expects the folder to be absent after its refused run.
        QDir(output).removeRecursively();
    }
}

// Each input the tool cannot publish is refused with a message that names the real mistake, and
// nothing is written.
TEST_F(PublishToolTest, EachRefusedInputIsNamedAndNothingIsWritten) {
    const QString contents = bundle + QStringLiteral("/Contents");
    const QString plist = contents + QStringLiteral("/Info.plist");
    const QString program = contents + QStringLiteral("/MacOS/kelpa");
    const QString looseFile = work.filePath(QStringLiteral("loose.txt"));
    writeFile(looseFile, "text\n", readable);
    // The name only labels a failure. The last field is a part of the message the tool must print,
    // so the wording around it may change freely.
    struct Case {
        const char* name;
        std::function<void()> prepare;  // changes the fixture bundle; SetUp's is made again afterwards
        QString option;
        QString source;
        QString says;
    };
    const QString nowhere = work.filePath(QStringLiteral("nowhere/kelpa.app"));
    const QString nowhereZip = work.filePath(QStringLiteral("nowhere.zip"));
    // The prepare steps run later, in the loop, one at a time. Some expected texts start with the
    // quote that closes the path, which ties them to the end of the quoted name. A program given
    // as "../kelpa" counts as no program named at all.
    const std::vector<Case> cases = {
        {"no bundle there", [] {}, QStringLiteral("--app"), nowhere,
         QStringLiteral("The bundle '") + nowhere + QStringLiteral("' is missing")},
        {"no ZIP there", [] {}, QStringLiteral("--zip"), nowhereZip,
         QStringLiteral("The ZIP '") + nowhereZip + QStringLiteral("' is missing")},
        {"a file as the bundle", [] {}, QStringLiteral("--app"), looseFile, QStringLiteral("' is not a folder")},
        {"a folder as the ZIP", [] {}, QStringLiteral("--zip"), bundle, QStringLiteral("' is not a file")},
        {"no Info.plist", [&] { QFile::remove(plist); }, QStringLiteral("--app"), bundle,
         QStringLiteral("' has no Contents/Info.plist")},
        {"Info.plist not a property list", [&] { writeFile(plist, "CFBundleShortVersionString = 2.6.0\n", readable); },
         QStringLiteral("--app"), bundle, QStringLiteral("Info.plist' is not a property list")},
        {"no version", [&] { writeFile(plist, infoPlist(QByteArray()), readable); }, QStringLiteral("--app"), bundle,
         QStringLiteral("names no CFBundleShortVersionString")},
        {"no program named", [&] { writeFile(plist, infoPlist("2.6.0", QByteArray()), readable); },
         QStringLiteral("--app"), bundle, QStringLiteral("names no CFBundleExecutable")},
        {"a program outside Contents/MacOS", [&] { writeFile(plist, infoPlist("2.6.0", "../kelpa"), readable); },
         QStringLiteral("--app"), bundle, QStringLiteral("names no CFBundleExecutable")},
        {"the program missing", [&] { QFile::remove(program); }, QStringLiteral("--app"), bundle,
         QStringLiteral("The bundle's program '") + program + QStringLiteral("' (CFBundleExecutable) is missing")},
        {"the program not executable", [&] { QFile::setPermissions(program, readable); }, QStringLiteral("--app"),
         bundle, QStringLiteral("(CFBundleExecutable) is missing or not executable")},
    };
    for (const Case& c : cases) {
        c.prepare();
        const ToolRun run = publish({QStringLiteral("--output"), output, c.option, c.source});
        // Exactly 1, because a crash or a timeout would give -1 and must not pass as a refusal.
        EXPECT_EQ(run.exitCode, 1) << c.name;
        EXPECT_TRUE(run.output.contains(c.says.toUtf8())) << c.name << ": " << run.output.toStdString();
        EXPECT_FALSE(QFileInfo::exists(output)) << c.name;
        // Undoes whatever the case changed: this rewrites Info.plist, and the next line restores
        // the program with its execute bits. Otherwise a later case could be refused for an
        // earlier one's damage.
        setBundleVersion("2.6.0");
        writeFile(program, "#!/bin/sh\nexit 0\n", executable);
    }
}

TEST_F(PublishToolTest, AZipMustHoldExactlyOneLaunchableBundleAtItsTop) {
    // Removed before zipping, so the archive has a valid Info.plist whose program is not there.
    QFile::remove(bundle + QStringLiteral("/Contents/MacOS/kelpa"));
    const QString withoutProgram = zipOfBundle(QStringLiteral("without-program.zip"));
    // An empty folder is enough to count as a second bundle, since its name ends in .app.
    ASSERT_TRUE(QDir().mkpath(work.filePath(QStringLiteral("in/other.app"))));
    const QString two = work.filePath(QStringLiteral("two.zip"));
    // kelpa.app still lacks its program here, yet the expected message is about two bundles, so
    // the tool has to count the folders before it looks into one.
    ASSERT_EQ(
        runTool(QStringLiteral("bsdtar"),
                {QStringLiteral("--format"), QStringLiteral("zip"), QStringLiteral("-cf"), two, QStringLiteral("-C"),
                 work.filePath(QStringLiteral("in")), QStringLiteral("kelpa.app"), QStringLiteral("other.app")})
            .exitCode,
        0);
    // For a ZIP, the message gives the archive's path, a colon and the path inside the archive, so
    // the missing program can be located.
    const std::vector<std::pair<QString, QString>> cases = {
        {withoutProgram,
         withoutProgram + QStringLiteral(":/kelpa.app/Contents/MacOS/kelpa' (CFBundleExecutable) is missing")},
        {two, QStringLiteral("holds more than one bundle folder at its top: kelpa.app, other.app")},
    };
    for (const auto& [zip, says] : cases) {
        const ToolRun run = publish({QStringLiteral("--output"), output, QStringLiteral("--zip"), zip});
        EXPECT_EQ(run.exitCode, 1) << zip.toStdString();
        EXPECT_TRUE(run.output.contains(says.toUtf8())) << run.output.toStdString();
        EXPECT_FALSE(QFileInfo::exists(output));
    }
    // A ZIP of the bundle's contents only, without the folder itself.
    const QString flat = work.filePath(QStringLiteral("flat.zip"));
    // Entering the bundle itself makes the entries start with Contents/, so no NAME.app folder is
    // at the top.
    ASSERT_EQ(
        runTool(QStringLiteral("bsdtar"), {QStringLiteral("--format"), QStringLiteral("zip"), QStringLiteral("-cf"),
                                           flat, QStringLiteral("-C"), bundle, QStringLiteral("Contents")})
            .exitCode,
        0);
    const ToolRun run = publish({QStringLiteral("--output"), output, QStringLiteral("--zip"), flat});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.output.contains("holds no bundle folder (NAME.app) at its top")) << run.output.toStdString();
}

// An installer built with release keys must see a missing signature beside an unsigned release, not
// the signature of the release before it.
TEST_F(PublishToolTest, PublishingUnsignedAfterSignedRemovesTheStaleSignatureAndSaysSo) {
    const QString key = makeEd25519Key(work, QStringLiteral("release.key"));
    const QString signature = output + QStringLiteral("/latest-mac.yml.sig");
    // The signed release that the next run replaces; it must leave a signature, or the removal
    // below would prove nothing.
    ASSERT_EQ(publish({QStringLiteral("--output"), output, QStringLiteral("--app"), bundle,
                       QStringLiteral("--signing-key"), key})
                  .exitCode,
              0);
    ASSERT_TRUE(QFileInfo::exists(signature));

    // A new version lets the last manifest check tell the unsigned release from the signed one
    // before it.
    setBundleVersion("2.7.0");
    const ToolRun unsignedRun = publish({QStringLiteral("--output"), output, QStringLiteral("--app"), bundle});
    ASSERT_EQ(unsignedRun.exitCode, 0) << unsignedRun.output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(signature));
    // The message must name the removed file by its full path.
    const QByteArray said = "not signed: removed the earlier release's signature " + signature.toUtf8();
    EXPECT_TRUE(unsignedRun.output.contains(said)) << unsignedRun.output.toStdString();
    EXPECT_EQ(parsedManifest().version, QStringLiteral("2.7.0"));

    // Nothing to remove, nothing said.
    const ToolRun again = publish({QStringLiteral("--output"), output, QStringLiteral("--app"), bundle});
    ASSERT_EQ(again.exitCode, 0);
    EXPECT_FALSE(again.output.contains("signature")) << again.output.toStdString();
}

}  // namespace
