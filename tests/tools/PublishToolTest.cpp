/*
 * Runs the publishing program as a child process on a small application bundle and checks what
 * lands in the output folder: archive, manifest and, with a key, signature. The results are judged
 * by other readers than their writer: the installer's parser and signature check, bsdtar and
 * openssl, the last two of which must be on the search path. Each test has its own temporary
 * folder, and the output folder inside it does not exist until the program or the test makes it.
 * Watching that folder for the order of files uses inotify and so ties the tests to Linux.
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

using namespace kelpa;

namespace {

// The closing slash matters: in standard URL resolution a relative name replaces whatever follows
// the last slash, so without it "download" would be lost.
const QUrl kBase(QStringLiteral("https://releases.kelpa.test/download/"));

// A missing file reads as empty, so a manifest that was not written shows up as one that does not
// parse.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Makes the parent folders first. The permissions are set explicitly after writing, because a
// newly created file gets its mode from the umask, and the tests compare exact modes.
void writeFile(const QString& path, const QByteArray& bytes, QFile::Permissions permissions) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    ASSERT_TRUE(file.setPermissions(permissions));
}

struct ToolRun {
    // Stays -1 when there is no exit code to report: the program did not start, ran past the time
    // limit or crashed.
    int exitCode = -1;
    QByteArray output;
};

ToolRun runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    // Both channels share one buffer, so a failed assertion can show the whole output, and a
    // search of it covers error messages too.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // False for a program that could not start as well as for one that takes over a minute. In the
    // second case the destructor of QProcess kills it.
    if (!process.waitForFinished(60000)) return {};
    // exitCode() has a meaning only after a normal exit, so a crash is mapped to -1.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAll()};
}

ToolRun publish(const QStringList& arguments) {
    return runTool(QStringLiteral(KELPA_PUBLISH_BINARY), arguments);
}

// A small bundle with what a real one holds: an executable, a nested resource, a relative link.
class PublishToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(work.isValid());
        bundle = work.filePath(QStringLiteral("in/kelpa.app"));
        // Mode 0755 here and 0640 for the resource below: two different modes, so an archive that
        // gave all files the same one would be noticed.
        writeFile(bundle + QStringLiteral("/Contents/MacOS/kelpa"), "#!/bin/sh\nexit 0\n",
                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
                      QFile::ReadOther | QFile::ExeOther);
        // 70000 bytes are more than 64 KiB (65536), so a copy through a buffer of that size needs
        // more than one round.
        writeFile(bundle + QStringLiteral("/Contents/Resources/strings.txt"), QByteArray(70000, 'k'),
                  QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
        // The target is stored as written and is relative to the folder of the link, so it leads
        // to Contents/Resources/strings.txt wherever the bundle lies.
        ASSERT_TRUE(QFile::link(QStringLiteral("Resources/strings.txt"), bundle + QStringLiteral("/Contents/current")));
        // Only the path is set. That the folder does not exist yet is what lets a test show that a
        // refused run has not even created it.
        output = work.filePath(QStringLiteral("out"));
    }

    // The manifest parsed with the installer's own parser; the test fails when it does not parse.
    ReleaseInfo parsedManifest() {
        const QString text = QString::fromUtf8(readAll(output + QStringLiteral("/latest-mac.yml")));
        auto parsed = ReleaseInfoParser::parse(text, kBase);
        EXPECT_TRUE(parsed.ok()) << text.toStdString();
        // The failed expectation above does not end the function, and a failed result must not be
        // dereferenced. The empty ReleaseInfo lets the caller's own comparisons go on and fail.
        return parsed ? *parsed : ReleaseInfo{};
    }

    QTemporaryDir work;
    QString bundle;
    QString output;
};

// Base64 of the 64 raw digest bytes, which is 88 characters, and not of their hex text.
QString sha512Base64(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toBase64());
}

TEST_F(PublishToolTest, BundleFolderBecomesZipAndManifestThatTheParserReads) {
    const ToolRun run = publish({QStringLiteral("--version"), QStringLiteral("2.5.1"), QStringLiteral("--output"),
                                 output, QStringLiteral("--app"), bundle});
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();

    const QString archive = output + QStringLiteral("/kelpa-2.5.1-mac.zip");
    // Digest and size are worked out here from the published file itself, so a manifest that
    // describes anything else than these bytes fails.
    const QByteArray bytes = readAll(archive);
    ASSERT_FALSE(bytes.isEmpty());
    const ReleaseInfo info = parsedManifest();
    EXPECT_EQ(info.version, QStringLiteral("2.5.1"));
    // The program is never told the base address. The parser makes this URL from kBase and the
    // archive's name.
    EXPECT_EQ(info.downloadURL, QUrl(QStringLiteral("https://releases.kelpa.test/download/kelpa-2.5.1-mac.zip")));
    EXPECT_EQ(info.sha512, sha512Base64(bytes));
    EXPECT_EQ(info.fileSizeBytes, bytes.size());
    EXPECT_FALSE(QFileInfo::exists(archive + QStringLiteral(".partial")));

    // The archive holds the bundle as extraction gives it back: link kept as a link, modes kept.
    const QString extracted = work.filePath(QStringLiteral("x"));
    // bsdtar does not create the folder given with -C. It recognises the zip format by itself, so
    // no option names it.
    ASSERT_TRUE(QDir().mkpath(extracted));
    const ToolRun untar = runTool(QStringLiteral("bsdtar"), {QStringLiteral("-x"), QStringLiteral("-f"), archive,
                                                             QStringLiteral("-C"), extracted});
    ASSERT_EQ(untar.exitCode, 0) << untar.output.toStdString();
    const QString app = extracted + QStringLiteral("/kelpa.app/Contents");
    // symLinkTarget() returns an absolute path. Comparing it with the extracted file shows that
    // the link was stored as relative; an absolute one would lead back to the source bundle.
    EXPECT_EQ(QFileInfo(app + QStringLiteral("/current")).symLinkTarget(),
              QFileInfo(app + QStringLiteral("/Resources/strings.txt")).absoluteFilePath());
    EXPECT_TRUE(QFileInfo(app + QStringLiteral("/current")).isSymLink());
    // Without -p an ordinary user's bsdtar takes the umask off the modes. A umask of 022 leaves
    // both 0755 and 0640 as they are.
    EXPECT_EQ(QFileInfo(app + QStringLiteral("/MacOS/kelpa")).permissions(),
              QFileInfo(bundle + QStringLiteral("/Contents/MacOS/kelpa")).permissions());
    EXPECT_EQ(QFileInfo(app + QStringLiteral("/Resources/strings.txt")).permissions(),
              QFileInfo(bundle + QStringLiteral("/Contents/Resources/strings.txt")).permissions());
    EXPECT_EQ(readAll(app + QStringLiteral("/Resources/strings.txt")), QByteArray(70000, 'k'));
}

TEST_F(PublishToolTest, ManifestHasTheFileRecordAndTheTopLevelFallbacks) {
    const QString zip = work.filePath(QStringLiteral("ready.zip"));
    // The content is no real archive, so success here shows that a file given with --zip is
    // published byte for byte without being unpacked or rebuilt.
    writeFile(zip, QByteArray("PK not really a zip but bytes to digest"), QFile::ReadOwner | QFile::WriteOwner);
    const ToolRun run =
        publish({QStringLiteral("--version"), QStringLiteral("3.0.0-beta.2"), QStringLiteral("--output"), output,
                 QStringLiteral("--zip"), zip, QStringLiteral("--name"), QStringLiteral("kelpa-mac.zip")});
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();

    const QByteArray bytes = readAll(zip);
    EXPECT_EQ(readAll(output + QStringLiteral("/kelpa-mac.zip")), bytes);
    const QString digest = sha512Base64(bytes);
    const QStringList lines = QString::fromUtf8(readAll(output + QStringLiteral("/latest-mac.yml"))).split(u'\n');
    // The digest and the name stand twice, once in the file record and once at the top level, and
    // the order of the lines is fixed. The version here also shows that a pre-release suffix
    // passes unquoted.
    const QStringList expected{QStringLiteral("version: 3.0.0-beta.2"),
                               QStringLiteral("files:"),
                               QStringLiteral("  - url: kelpa-mac.zip"),
                               QStringLiteral("    sha512: ") + digest,
                               QStringLiteral("    size: ") + QString::number(bytes.size()),
                               QStringLiteral("path: kelpa-mac.zip"),
                               QStringLiteral("sha512: ") + digest};
    // Seven known lines and two more make nine pieces.
    ASSERT_EQ(lines.size(), expected.size() + 2);  // the date line and the empty text after the last line feed
    EXPECT_EQ(lines.mid(0, expected.size()), expected);
    // The time differs with each run, so only its form is checked: quoted, in UTC, with three
    // digits of milliseconds.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^releaseDate: '\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z'$"))
            .match(lines.at(expected.size()))
            .hasMatch())
        << lines.at(expected.size()).toStdString();
    // The file ends in exactly one line feed. With none, the last piece would be the date line.
    EXPECT_EQ(lines.last(), QString());
}

TEST_F(PublishToolTest, RefusesWhatWouldNotReadBackAsWritten) {
    // An empty name means that --name is left off and the default name applies, so those cases
    // test the version alone.
    struct Case {
        QString version;
        QString name;
    };
    // The line break would add a "path" line of its own to the manifest, and " #" starts a comment
    // in YAML, so "1.0 # note" would read back as "1.0". The third version is empty. The last two
    // names are refused for leaving the output folder and for not ending in .zip.
    const Case cases[] = {
        {QStringLiteral("1.0\npath: evil.zip"), QString()},
        {QStringLiteral("1.0 # note"), QString()},
        {QString(), QString()},
        {QStringLiteral("1.0"), QStringLiteral("../kelpa.zip")},
        {QStringLiteral("1.0"), QStringLiteral("kelpa.dmg")},
    };
    for (const Case& c : cases) {
        QStringList arguments{QStringLiteral("--version"), c.version, QStringLiteral("--output"), output,
                              QStringLiteral("--app"),     bundle};
        if (!c.name.isEmpty()) arguments << QStringLiteral("--name") << c.name;
        EXPECT_NE(publish(arguments).exitCode, 0) << c.version.toStdString() << " " << c.name.toStdString();
        // Checked within the loop because the cases share one output folder; this way the message
        // belongs to the case that wrote the file.
        EXPECT_FALSE(QFileInfo::exists(output + QStringLiteral("/latest-mac.yml")));
    }
    // A folder that is not the application bundle is refused too.
    EXPECT_NE(publish({QStringLiteral("--version"), QStringLiteral("1.0"), QStringLiteral("--output"), output,
                       QStringLiteral("--app"), work.filePath(QStringLiteral("in"))})
                  .exitCode,
              0);
    // Before "::" the compiler looks only for namespaces and types, so this finds the namespace
    // although a helper function has the same name. The value shows that plus sign and underscore
    // are among the accepted characters.
    EXPECT_TRUE(publish::isPublishableVersion(QStringLiteral("10.2.3+build_7")));
}

// ---- Signed releases

ToolRun openssl(const QStringList& arguments) {
    return runTool(QStringLiteral("openssl"), arguments);
}

// A release key made the way a publisher makes one.
QString makeEd25519Key(const QTemporaryDir& dir, const QString& name) {
    // genpkey without a cipher option writes the private key unencrypted, which is the form the
    // program signs with. The path is returned even if openssl failed, with the failure already
    // reported.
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
    // Only events after this point are reported, so the watch has to exist before the program
    // runs, and the folder before the watch. Non-blocking mode lets names() stop once the queue is
    // empty instead of waiting for another event.
    explicit RenameWatch(const QString& folder) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (m_fd >= 0) inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), IN_MOVED_TO | IN_CREATE);
    }
    ~RenameWatch() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // The object owns its descriptor; a copy would close the same one a second time.
    RenameWatch(const RenameWatch&) = delete;
    RenameWatch& operator=(const RenameWatch&) = delete;

    QStringList names() {
        // Room for at least 16 events with names of the greatest length. The alignment is needed
        // because the bytes are read in place as inotify_event.
        alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
        for (;;) {
            // An empty queue gives -1 here, and so does a descriptor that could not be opened;
            // both end the loop.
            const ssize_t length = ::read(m_fd, buffer, sizeof buffer);
            if (length <= 0) break;
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Events about the folder itself carry no name and have a length of 0.
                if (event->len) m_names.append(QFile::decodeName(event->name));
                // Records differ in size: a header followed by a padded name, whose length
                // includes the padding. With a header of 16 bytes and a length of 32 the next
                // record starts 48 bytes on.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        // The names pile up in the member, so a second call returns the earlier ones as well.
        return m_names;
    }

private:
    int m_fd;
    QStringList m_names;
};

TEST_F(PublishToolTest, SigningKeySignsTheManifestsExactBytesAndTheBuildsFormOfItsPublicKeyVerifies) {
    const QString key = makeEd25519Key(work, QStringLiteral("release.key"));
    // Made here and not left to the program, because a folder has to exist before it can be
    // watched.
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
    // Names of temporary files are dropped, since only the final names matter here. A final name
    // that appeared twice would stay in the list twice and fail the comparison.
    appeared.removeIf([&](const QString& name) { return !published.contains(name); });
    EXPECT_EQ(appeared, published);
    // Hidden files are listed too, so a temporary file left behind under a dot name is noticed.
    QStringList left = QDir(output).entryList(QDir::Files | QDir::Hidden);
    left.sort();
    // Sorting puts latest-mac.yml before latest-mac.yml.sig, as the shorter name is the start of
    // the longer one. That is why the last two indices are swapped.
    EXPECT_EQ(left, (QStringList{published[0], published[2], published[1]}));

    const QString manifestFile = output + QStringLiteral("/latest-mac.yml");
    const QString signatureFile = manifestFile + QStringLiteral(".sig");
    const QByteArray manifest = readAll(manifestFile);
    const QByteArray signature = readAll(signatureFile);
    // An Ed25519 signature has 64 bytes. In Base64 these are 86 characters and two padding signs,
    // and the line feed makes 89.
    ASSERT_EQ(signature.size(), 89) << signature.toStdString();
    EXPECT_TRUE(signature.endsWith('\n'));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9+/]{86}==\\n$"))
                    .match(QString::fromLatin1(signature))
                    .hasMatch());
    EXPECT_EQ(parsedManifest().version, QStringLiteral("2.6.0"));

    // The public key as the build takes it, from the private key file and from its public half.
    const ToolRun printed = publish({QStringLiteral("--public-key"), key});
    ASSERT_EQ(printed.exitCode, 0) << printed.output.toStdString();
    // The key's 32 bytes become 43 Base64 characters and one padding sign. The output holds both
    // channels, so the pattern below also shows that nothing else was printed.
    const QByteArray publicText = printed.output.trimmed();
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[A-Za-z0-9+/]{43}=$")).match(QString::fromLatin1(publicText)).hasMatch())
        << publicText.toStdString();
    const QString publicPem = work.filePath(QStringLiteral("release.pub"));
    ASSERT_EQ(openssl({QStringLiteral("pkey"), QStringLiteral("-in"), key, QStringLiteral("-pubout"),
                       QStringLiteral("-out"), publicPem})
                  .exitCode,
              0);
    // The public half alone gives the same text, so the private key is not needed to obtain it.
    EXPECT_EQ(publish({QStringLiteral("--public-key"), publicPem}).output.trimmed(), publicText);
    // The raw key is the end of the public key's DER form.
    const QString publicDer = work.filePath(QStringLiteral("release.der"));
    ASSERT_EQ(openssl({QStringLiteral("pkey"), QStringLiteral("-pubin"), QStringLiteral("-in"), publicPem,
                       QStringLiteral("-outform"), QStringLiteral("DER"), QStringLiteral("-out"), publicDer})
                  .exitCode,
              0);
    // The DER form of an Ed25519 public key is a 12-byte header and then the 32 key bytes, so the
    // last 32 are the raw key.
    EXPECT_EQ(readAll(publicDer).right(32).toBase64(), publicText);

    // The installer's own check accepts it; so does openssl over the file's bytes.
    const QByteArray rawKey = QByteArray::fromBase64(publicText);
    // The signature goes in as the file has it, with Base64 and line feed, and the manifest as
    // bytes that were never turned into text and back.
    EXPECT_TRUE(verifyReleaseSignature(manifest, signature, {rawKey}).ok());
    const QString signatureBin = work.filePath(QStringLiteral("sig.bin"));
    QFile bin(signatureBin);
    ASSERT_TRUE(bin.open(QIODevice::WriteOnly));
    // openssl expects the 64 raw bytes, so the Base64 text is decoded first. Closing the file
    // before the next step makes sure openssl finds them all.
    bin.write(QByteArray::fromBase64(signature.trimmed()));
    bin.close();
    // Ed25519 signs the message itself and not a digest made beforehand; -rawin tells openssl that
    // the input is the message.
    const ToolRun verified = openssl({QStringLiteral("pkeyutl"), QStringLiteral("-verify"), QStringLiteral("-pubin"),
                                      QStringLiteral("-inkey"), publicPem, QStringLiteral("-rawin"),
                                      QStringLiteral("-in"), manifestFile, QStringLiteral("-sigfile"), signatureBin});
    EXPECT_EQ(verified.exitCode, 0) << verified.output.toStdString();
    // Another key does not verify it.
    const QString other = makeEd25519Key(work, QStringLiteral("other.key"));
    const QByteArray otherKey =
        QByteArray::fromBase64(publish({QStringLiteral("--public-key"), other}).output.trimmed());
    // Without this, a check that accepted everything would pass the test as well.
    EXPECT_FALSE(verifyReleaseSignature(manifest, signature, {otherKey}).ok());
}

TEST_F(PublishToolTest, WithoutASigningKeyNoSignatureIsWritten) {
    // These are the arguments of the signed run without --signing-key, so the missing key alone
    // accounts for the missing signature.
    const ToolRun run = publish({QStringLiteral("--version"), QStringLiteral("2.6.0"), QStringLiteral("--output"),
                                 output, QStringLiteral("--app"), bundle});
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(QFileInfo::exists(output + QStringLiteral("/latest-mac.yml")));
    EXPECT_FALSE(QFileInfo::exists(output + QStringLiteral("/latest-mac.yml.sig")));
}

// A key that cannot sign fails the run before anything is written.
TEST_F(PublishToolTest, AKeyThatIsNoUnencryptedEd25519PrivateKeyWritesNothing) {
    const QString ed25519 = makeEd25519Key(work, QStringLiteral("release.key"));
    const QString ec = work.filePath(QStringLiteral("ec.key"));
    ASSERT_EQ(
        openssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("EC"),
                 QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-out"), ec})
            .exitCode,
        0);
    const QString encrypted = work.filePath(QStringLiteral("encrypted.key"));
    // Made from the good key, so encryption is the only thing that sets it apart from one the
    // program signs with.
    ASSERT_EQ(openssl({QStringLiteral("pkey"), QStringLiteral("-in"), ed25519, QStringLiteral("-aes256"),
                       QStringLiteral("-passout"), QStringLiteral("pass:secret"), QStringLiteral("-out"), encrypted})
                  .exitCode,
              0);
    const QString publicOnly = work.filePath(QStringLiteral("release.pub"));
    ASSERT_EQ(openssl({QStringLiteral("pkey"), QStringLiteral("-in"), ed25519, QStringLiteral("-pubout"),
                       QStringLiteral("-out"), publicOnly})
                  .exitCode,
              0);
    // In order: another algorithm, an encrypted key, a public key, a file that does not exist, and
    // a folder.
    const QStringList keys = {ec, encrypted, publicOnly, work.filePath(QStringLiteral("absent.key")), bundle};
    for (const QString& key : keys) {
        const ToolRun run = publish({QStringLiteral("--version"), QStringLiteral("2.6.0"), QStringLiteral("--output"),
                                     output, QStringLiteral("--app"), bundle, QStringLiteral("--signing-key"), key});
        EXPECT_NE(run.exitCode, 0) << key.toStdString();
        // The words are part of the header line of a PEM private key, so their absence shows that
        // no key file was echoed in an error message.
        EXPECT_FALSE(run.output.contains("PRIVATE KEY")) << key.toStdString();
        // Not even the folder may exist, so the key has to be examined before the output is
        // prepared. The check works because this test, unlike the signed one, never makes the
        // folder.
        EXPECT_FALSE(QFileInfo::exists(output)) << key.toStdString();
    }
    // Printing the public key is refused for a key of another algorithm too, as the build takes
    // Ed25519 keys.
    EXPECT_NE(publish({QStringLiteral("--public-key"), ec}).exitCode, 0);
    // This key is good, so the refusal comes from mixing --public-key with an option for
    // publishing.
    EXPECT_NE(
        publish({QStringLiteral("--public-key"), ed25519, QStringLiteral("--version"), QStringLiteral("1.0")}).exitCode,
        0);
}

}  // namespace
