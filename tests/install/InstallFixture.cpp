/*
 * Gives installer tests a sandbox to run real installations in and ways to observe them. SetUp
 * builds the folders and fills the dependencies with the recording runner and the direct
 * elevation, which the fixture shares with the service so that tests can read them afterwards. An
 * installation goes through verify, which stores the archive's identity, then delivered, which
 * packs it with the path, then installVerified, which runs a new service to its end. Snapshots,
 * leftovers and describe turn the outcome into plain values to compare.
 */
#include "InstallFixture.h"

#include "testing/CoroTest.h"

#include "flow/InstallerError.h"
#include "install/InstallerService.h"
#include "platform/ReadOnlyFile.h"
#include "support/ResumeDataLocation.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kelpa::test {

Result<void> DirectElevation::run(const QStringList& command) {
    // Counted before the start, so a command that fails still counts. The counter is atomic, while
    // the command list needs the mutex.
    ++m_calls;
    {
        QMutexLocker lock(&m_mutex);
        m_last = command;
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    // Runs in the child between fork and exec, so the test process keeps its own effective ids. If
    // the ids can't be set, exit code 126 makes the check below report EPERM.
    process.setChildProcessModifier([] {
        // Back to the real ids (root's when the test is root), what the elevation tool grants.
        if (setresgid(getgid(), getgid(), getgid()) != 0 || setresuid(getuid(), getuid(), getuid()) != 0) _exit(126);
    });
    process.start(command.value(0), command.mid(1));
    // waitForFinished is also false when the program could not be started, so a failed start, a
    // run over 60 seconds, a crash and a non-zero exit code all end in the same error.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return failure(posixError(EPERM, QStringLiteral("elevated command failed")));
    }
    return {};
}

QStringList DirectElevation::lastCommand() const {
    QMutexLocker lock(&m_mutex);
    return m_last;
}

Result<int> RecordingProcessRunner::run(const QString& program, const QStringList& arguments,
                                        const ReadOnlyFile* standardInput) {
    Call call{program, arguments, -1, standardInput != nullptr};
    struct stat info {};
    // lstat looks at the entry itself, not at a link's target. The mode stays -1 when there are no
    // arguments or the last one names nothing that exists; a folder with mode 0700 is stored as
    // 448, its decimal value.
    if (!arguments.isEmpty() && lstat(QFile::encodeName(arguments.last()).constData(), &info) == 0) {
        call.lastArgumentMode = static_cast<int>(info.st_mode & 07777);
    }
    {
        // The lock ends before the hook and the real run, so a hook can call calls() without a
        // deadlock and finds the current call already in the list. Changes the hook makes to the
        // folder do not show in the recorded mode.
        QMutexLocker lock(&m_mutex);
        m_calls.push_back(call);
    }
    if (beforeRun) beforeRun();
    return m_real->run(program, arguments, standardInput);
}

std::vector<RecordingProcessRunner::Call> RecordingProcessRunner::calls() const {
    QMutexLocker lock(&m_mutex);
    return m_calls;
}

AsUnprivilegedUser::AsUnprivilegedUser() {
    // The group has to change first: once the effective user is no longer root, the process may
    // not switch to an arbitrary group. An argument of -1 leaves that id as it is, which keeps
    // root in the real and saved ids.
    EXPECT_EQ(setresgid(static_cast<gid_t>(-1), id, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(setresuid(static_cast<uid_t>(-1), id, static_cast<uid_t>(-1)), 0);
}

AsUnprivilegedUser::~AsUnprivilegedUser() {
    // Reverse order of the constructor: the user comes back first, and with it the right to set
    // the group.
    EXPECT_EQ(setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)), 0);
    EXPECT_EQ(setresgid(static_cast<gid_t>(-1), 0, static_cast<gid_t>(-1)), 0);
}

bool isRoot() {
    // Tests the effective id, so this is false while an AsUnprivilegedUser is alive.
    return geteuid() == 0;
}

SmallFileSystem::SmallFileSystem(QString at, const QString& size) : m_at(std::move(at)) {
    m_mounted = QProcess::execute(QStringLiteral("mount"),
                                  {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                   QStringLiteral("size=") + size, QStringLiteral("tmpfs"), m_at}) == 0;
    EXPECT_TRUE(m_mounted) << "could not mount a tmpfs on " << m_at.toStdString();
}

SmallFileSystem::~SmallFileSystem() {
    // Without a successful mount there is nothing of ours to unmount.
    if (m_mounted) QProcess::execute(QStringLiteral("umount"), {m_at});
}

qint64 SmallFileSystem::usedBytes() const {
    struct statvfs info {};
    if (statvfs(QFile::encodeName(m_at).constData(), &info) != 0) return -1;
    // Block counts are in units of f_frsize: 256 blocks with 250 free at 4096 bytes give 24576. A
    // failed query gives -1, which no real usage can be.
    return static_cast<qint64>((info.f_blocks - info.f_bfree) * info.f_frsize);
}

QString versionOf(const QString& bundle) {
    QFile file(bundle + QStringLiteral("/Contents/Resources/version.txt"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

TreeSnapshot snapshotTree(const QString& root) {
    TreeSnapshot snapshot;
    // A std::function because the lambda has to call itself by name. Paths are kept relative to
    // the root, so snapshots of two different roots can be compared.
    const std::function<void(const QString&)> walk = [&](const QString& relative) {
        const QString folder = relative.isEmpty() ? root : root + QLatin1Char('/') + relative;
        const QStringList names =
            QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const auto& name : names) {
            const QString entry = relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
            const QByteArray full = QFile::encodeName(root + QLatin1Char('/') + entry);
            struct stat info {};
            if (lstat(full.constData(), &info) != 0) continue;
            const QString mode = QString::number(info.st_mode & 07777, 8);
            // Links are checked first and recorded by their text without being followed, so a link
            // back to a parent folder can't make the walk endless.
            if (S_ISLNK(info.st_mode)) {
                char target[4096];
                const ssize_t n = readlink(full.constData(), target, sizeof target);
                // readlink adds no terminating zero, so the length is passed on; a failure (-1)
                // becomes an empty text.
                snapshot.insert(entry, QStringLiteral("link ") + QString::fromUtf8(target, n > 0 ? n : 0));
            } else if (S_ISDIR(info.st_mode)) {
                snapshot.insert(entry, QStringLiteral("dir ") + mode);
                walk(entry);
            } else {
                QFile file(QFile::decodeName(full));
                (void)file.open(QIODevice::ReadOnly);
                // A file with mode 0644 holding "old" becomes "file 644 old". One that can't be
                // opened keeps its mode but shows no contents.
                snapshot.insert(entry,
                                QStringLiteral("file ") + mode + QLatin1Char(' ') + QString::fromUtf8(file.readAll()));
            }
        }
    };
    walk({});
    return snapshot;
}

void InstallFixture::SetUp() {
    ASSERT_TRUE(m_root.isValid());
    for (const char* folder : {"tmp", "Applications", "outside"})
        ASSERT_TRUE(QDir().mkpath(path(QLatin1String(folder))));
    QFile(path(QStringLiteral("outside/keep.txt"))).open(QIODevice::WriteOnly);
    // The installer's private folder: owner-only.
    ASSERT_TRUE(
        QFile::setPermissions(path(QStringLiteral("tmp")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    dependencies.temporaryDirectory = path(QStringLiteral("tmp"));
    dependencies.applicationsDirectory = path(QStringLiteral("Applications"));
    dependencies.resumeDataFile = resumeDataFilePath(path(QStringLiteral("caches")));
    dependencies.processes = processes;
    dependencies.elevation = elevation;
}

void InstallFixture::installPreviousVersion() {
    const QString bundle = installedBundle();
    ASSERT_TRUE(QDir().mkpath(bundle + QStringLiteral("/Contents/Resources")));
    QFile version(bundle + QStringLiteral("/Contents/Resources/version.txt"));
    ASSERT_TRUE(version.open(QIODevice::WriteOnly));
    version.write("old");
    version.close();
    // A file that tells replacing from merging: if it is still there after an update, the old
    // bundle was not fully replaced.
    QFile only(bundle + QStringLiteral("/Contents/old-only.txt"));
    ASSERT_TRUE(only.open(QIODevice::WriteOnly));
}

QString InstallFixture::archive(const QString& name, const std::vector<ZipEntry>& entries) {
    const QString file = path(name);
    EXPECT_TRUE(writeZip(file, entries));
    return file;
}

// Clears the earlier identity first, so a failed open can't leave that of another archive in
// place.
void InstallFixture::verify(const QString& archivePath) {
    // A file that cannot be opened has no identity; the installation then refuses it.
    verifiedIdentity.reset();
    if (auto file = ReadOnlyFile::open(archivePath)) {
        if (auto identity = file->identity()) verifiedIdentity = *identity;
    }
}

DownloadedArchive InstallFixture::delivered(const QString& archivePath) const {
    return {QUrl::fromLocalFile(archivePath), verifiedIdentity.value_or(FileIdentity{}), QString()};
}

Result<void> InstallFixture::install(const QString& archivePath) {
    verify(archivePath);
    // The two steps are also separate methods, so a test can change the file between taking its
    // identity and installing it.
    return installVerified(archivePath);
}

Result<void> InstallFixture::installVerified(const QString& archivePath) {
    InstallerService service(dependencies);
    // Two layers of result: the outer one is empty when the time runs out and becomes ETIMEDOUT,
    // the inner one is the installation's own outcome.
    auto result = runFor(service.installApp(delivered(archivePath)), std::chrono::seconds(120));
    if (!result) return failure(posixError(ETIMEDOUT, QStringLiteral("install did not finish")));
    return *result;
}

QStringList InstallFixture::leftovers() const {
    QStringList found;
    for (const auto& name : QDir(dependencies.temporaryDirectory.path())
                                .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (name.startsWith(QLatin1String("kelpa-extract-"))) found << name;
    }
    for (const auto& name :
         QDir(dependencies.applicationsDirectory).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
        // Whatever is not the installed bundle counts here, hidden names included, so staging
        // folders are found without knowing their names. In the temporary folder just the
        // extraction prefix counts.
        if (name != QLatin1String("kelpa.app")) found << name;
    }
    return found;
}

std::string describe(const Result<void>& result) {
    if (result) return "ok";
    if (const auto* installer = asInstallerError(result.error())) {
        switch (installer->kind()) {
        case InstallerError::Kind::extractionFailed: return "extractionFailed";
        case InstallerError::Kind::permissionDenied: return "permissionDenied";
        case InstallerError::Kind::insufficientDiskSpace:
            // The free space is part of the text, as in "insufficientDiskSpace:4096", so a test
            // can check the reported number too.
            return "insufficientDiskSpace:" + std::to_string(installer->available());
        case InstallerError::Kind::unsupportedChip: return "unsupportedChip";
        default: return "installer:" + std::to_string(installer->code());
        }
    }
    return "platform:" + result.error()->domain().toStdString() + ":" + std::to_string(result.error()->code());
}

}  // namespace kelpa::test
