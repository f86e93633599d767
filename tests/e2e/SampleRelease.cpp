/*
 * Builds sample application bundles on disk, hands them to the publish tool and compares folder
 * trees. The makeBundle() helper lays out a bundle from a version and a payload seed, and build()
 * publishes the first one into the download folder. Call build() before re-signing the release or
 * swapping its manifest, because those steps work on the files it leaves there. The two methods
 * that publish another bundle do so in side folders of the same temporary folder, then copy the
 * wanted files over. Steps return assertion results, and a caller passes the first failure up
 * unchanged.
 */
#include "SampleRelease.h"

#include "E2ePaths.h"
#include "E2eWorld.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <filesystem>
#include <map>
#include <system_error>

namespace fs = std::filesystem;

namespace kelpa::e2e {

namespace {

::testing::AssertionResult writeFile(const QString& path, const QByteArray& bytes, fs::perms mode) {
    // Parent folders are made on demand, so callers need not create them; one that cannot be made
    // shows up as the failed open below.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return ::testing::AssertionFailure() << "cannot write " << path.toStdString();
    // Closing flushes the buffered bytes. The mode is then replaced outright, because the one a
    // new file gets depends on the umask and sameTree() compares permission bits.
    file.close();
    std::error_code error;
    fs::permissions(path.toStdString(), mode, fs::perm_options::replace, error);
    if (error) return ::testing::AssertionFailure() << "cannot set the mode of " << path.toStdString();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult link(const QString& target, const QString& path) {
    std::error_code error;
    // The target is stored as given, and a relative one resolves from the link's own folder:
    // Versions/Current holding "A" leads to Versions/A. Creation fails when the path already
    // exists or its parent folder does not.
    fs::create_symlink(target.toStdString(), path.toStdString(), error);
    if (error) return ::testing::AssertionFailure() << "cannot link " << path.toStdString();
    return ::testing::AssertionSuccess();
}

// The version goes in unescaped, so it must hold no XML markup characters such as & or <.
QByteArray infoPlist(const QString& version) {
    return QByteArray(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\">\n<dict>\n"
               "  <key>CFBundleExecutable</key>\n  <string>kelpa</string>\n"
               "  <key>CFBundleIdentifier</key>\n  <string>com.kelpa.app</string>\n"
               "  <key>CFBundleShortVersionString</key>\n  <string>") +
           version.toUtf8() + "</string>\n</dict>\n</plist>\n";
}

// The sample application records who started it and from where, then ends.
constexpr char launchScript[] =
    "#!/bin/sh\n"
    "printf '%s %s\\n' \"$(id -u)\" \"$0\" >> \"${KELPA_SAMPLE_LAUNCH_RECORD:-/dev/null}\"\n";

// The same seed and size give the same bytes on every run, while another seed gives other bytes of
// the same length. The generator fills whole 32-bit words, so keep the size a multiple of four:
// the default 6 << 20 bytes are exactly 1572864 words.
QByteArray payload(qint64 size, char seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(static_cast<quint32>(seed));
    generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), static_cast<qsizetype>(size / 4));
    return bytes;
}

// What is noted about one path while listing. File bytes are not kept here; sameTree() reads them
// only once type and mode agree.
struct Entry {
    fs::file_type type;
    fs::perms mode;
    std::string linkTarget;
};

// Walks the tree without descending through links to folders and stops when a step of the walk
// fails. The map is then partial, so callers must check error before using it.
std::map<std::string, Entry> listTree(const QString& root, std::error_code& error) {
    std::map<std::string, Entry> entries;
    const fs::path base(root.toStdString());
    for (fs::recursive_directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
        // Describes a link itself; status() would give the type and mode of whatever the link
        // points to.
        const fs::file_status status = it->symlink_status();
        Entry entry{status.type(), status.permissions(), {}};
        if (status.type() == fs::file_type::symlink) entry.linkTarget = fs::read_symlink(it->path(), error).string();
        entries.emplace(fs::relative(it->path(), base).string(), entry);
    }
    return entries;
}

QByteArray readAll(const std::string& path) {
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

SampleRelease::SampleRelease(QString version, qint64 payloadBytes)
    : m_version(std::move(version)), m_payloadBytes(payloadBytes) {}

::testing::AssertionResult SampleRelease::makeBundle(const QString& bundle, char payloadSeed,
                                                     const QString& version) const {
    using P = fs::perms;
    // These are 0755 and 0644. The private text file below gets 0600, so an installation that
    // flattens modes to one value no longer matches the source.
    const P executable = P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec;
    const P readable = P::owner_read | P::owner_write | P::group_read | P::others_read;
    const QString contents = bundle + QStringLiteral("/Contents");
    const QString framework = contents + QStringLiteral("/Frameworks/Kelpa.framework");
    // The whole list is evaluated, from left to right, before the loop looks at the first result,
    // so later files are attempted even after a failure. Order matters for the links: link() makes
    // no folders and relies on the framework file written just before. Because a link cannot be
    // created twice, a given bundle path can be filled only once.
    for (auto made : {
             writeFile(contents + QStringLiteral("/Info.plist"), infoPlist(version), readable),
             writeFile(contents + QStringLiteral("/MacOS/kelpa"), launchScript, executable),
             writeFile(contents + QStringLiteral("/Resources/payload.bin"), payload(m_payloadBytes, payloadSeed),
                       readable),
             writeFile(contents + QStringLiteral("/Resources/private.txt"), "only the owner reads this\n",
                       P::owner_read | P::owner_write),
             writeFile(contents + QStringLiteral("/Resources/en.lproj/Localizable.strings"),
                       "\"greeting\" = \"Hello\";\n", readable),
             writeFile(framework + QStringLiteral("/Versions/A/Kelpa"), "framework code\n", executable),
             link(QStringLiteral("A"), framework + QStringLiteral("/Versions/Current")),
             link(QStringLiteral("Versions/Current/Kelpa"), framework + QStringLiteral("/Kelpa")),
         })
        if (!made) return made;
    // No file goes into this folder, so writeFile() never makes it and it needs a step of its own.
    if (!QDir().mkpath(contents + QStringLiteral("/PlugIns")))
        return ::testing::AssertionFailure() << "cannot create the empty folder";
    std::error_code error;
    fs::permissions(QString(contents + QStringLiteral("/PlugIns")).toStdString(), P::owner_all,
                    fs::perm_options::replace, error);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult SampleRelease::build() {
    if (!m_dir.isValid()) return ::testing::AssertionFailure() << "no temporary folder";
    // Other users (the installer run unprivileged) must reach the files the server and tests read.
    fs::permissions(m_dir.path().toStdString(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                    fs::perms::others_read | fs::perms::others_exec);
    if (auto made = makeBundle(bundle(), 'a', m_version); !made) return made;
    auto published = runCommand({QStringLiteral(KELPA_E2E_PUBLISH), QStringLiteral("--version"), m_version,
                                 QStringLiteral("--output"), downloadDir(), QStringLiteral("--app"), bundle(),
                                 QStringLiteral("--signing-key"), QStringLiteral(KELPA_E2E_RELEASE_KEY_FILE)});
    // Noted before the result is returned, whether or not publishing worked; QFileInfo gives 0 for
    // a missing archive. Later changes to the archive do not alter this number.
    m_archiveSize = QFileInfo(archivePath()).size();
    return published;
}

::testing::AssertionResult SampleRelease::resign(const QString& signingKeyFile) const {
    // Passes the finished archive with --zip where build() passes the bundle with --app, so the
    // archive must already be in the download folder.
    return runCommand({QStringLiteral(KELPA_E2E_PUBLISH), QStringLiteral("--version"), m_version,
                       QStringLiteral("--output"), downloadDir(), QStringLiteral("--zip"), archivePath(),
                       QStringLiteral("--signing-key"), signingKeyFile});
}

::testing::AssertionResult SampleRelease::replaceManifestWithAnotherRelease(const QString& version) const {
    // This folder lies beside release/, not in it, so the intermediate bundle and output stay out
    // of the served tree.
    const QString other = m_dir.filePath(QStringLiteral("changed"));
    if (auto made = makeBundle(other + QStringLiteral("/kelpa.app"), 'c', version); !made) return made;
    const QString out = other + QStringLiteral("/out");
    if (auto published = runCommand({QStringLiteral(KELPA_E2E_PUBLISH), QStringLiteral("--version"), version,
                                     QStringLiteral("--output"), out, QStringLiteral("--app"),
                                     other + QStringLiteral("/kelpa.app")});
        !published)
        return published;
    const QString otherArchive = QStringLiteral("kelpa-") + version + QStringLiteral("-mac.zip");
    // QFile::copy() refuses to overwrite, so old files go first. With version 4.3.0 the new
    // archive is kelpa-4.3.0-mac.zip and sits beside the 4.2.0 one; passing this release's own
    // version would replace its archive instead. The signature file is left alone.
    QFile::remove(downloadDir() + u'/' + otherArchive);
    QFile::remove(manifestPath());
    if (!QFile::copy(out + u'/' + otherArchive, downloadDir() + u'/' + otherArchive) ||
        !QFile::copy(out + QStringLiteral("/latest-mac.yml"), manifestPath()))
        return ::testing::AssertionFailure() << "cannot put the changed release in place";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult SampleRelease::writeMismatchingArchive(const QString& path) const {
    const QString other = m_dir.filePath(QStringLiteral("other"));
    // Keeping m_version gives the same archive name, and seed 'b' instead of 'a' gives a different
    // payload of equal length. The manifest made along with it stays in the side folder.
    if (auto made = makeBundle(other + QStringLiteral("/kelpa.app"), 'b', m_version); !made) return made;
    if (auto published = runCommand({QStringLiteral(KELPA_E2E_PUBLISH), QStringLiteral("--version"), m_version,
                                     QStringLiteral("--output"), other + QStringLiteral("/out"),
                                     QStringLiteral("--app"), other + QStringLiteral("/kelpa.app")});
        !published)
        return published;
    // The copy below fails if the destination still exists.
    QFile::remove(path);
    if (!QFile::copy(other + QStringLiteral("/out/") + archiveName(), path))
        return ::testing::AssertionFailure() << "cannot copy the mismatching archive";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult sameTree(const QString& expected, const QString& actual) {
    std::error_code error;
    const auto want = listTree(expected, error);
    // The same error object serves both listings, so it must be checked before the second one
    // resets it.
    if (error) return ::testing::AssertionFailure() << "cannot list " << expected.toStdString();
    const auto have = listTree(actual, error);
    if (error) return ::testing::AssertionFailure() << "cannot list " << actual.toStdString();
    auto result = ::testing::AssertionSuccess();
    // Only the first difference swaps the success for a failure. Making a new failure each time
    // would drop the messages already collected, and the test would report just the last one.
    bool same = true;
    auto differ = [&](const std::string& what) {
        if (same) result = ::testing::AssertionFailure();
        same = false;
        result << what << "\n";
    };
    for (const auto& [path, entry] : want) {
        const auto found = have.find(path);
        if (found == have.end()) {
            differ("missing: " + path);
            continue;
        }
        // The chain reports at most one difference per path, in this order: a file expected as
        // 0600 but found as 0644 gives "mode differs" and its bytes are not read.
        const Entry& other = found->second;
        if (other.type != entry.type)
            differ("type differs: " + path);
        else if (other.mode != entry.mode)
            differ("mode differs: " + path);
        else if (entry.type == fs::file_type::symlink && other.linkTarget != entry.linkTarget)
            differ("link target differs: " + path + " -> " + other.linkTarget);
        else if (entry.type == fs::file_type::regular &&
                 readAll(expected.toStdString() + '/' + path) != readAll(actual.toStdString() + '/' + path))
            differ("bytes differ: " + path);
    }
    // The first pass sees only expected paths, so extra entries in the actual tree need this
    // second one.
    for (const auto& [path, entry] : have)
        if (!want.count(path)) differ("unexpected: " + path);
    return result;
}

}  // namespace kelpa::e2e
