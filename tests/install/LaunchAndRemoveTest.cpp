// Starting the installed application from its bundle, and disposing of the downloaded archive.
#include "InstallFixture.h"
#include "testing/CoroTest.h"

#include "install/InstallerService.h"
#include "support/ResumeDataLocation.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThreadPool>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace kelpa::test {
namespace {

// Drives the launch and clean-up calls of InstallerService against files the tests lay out
// themselves. A launch test fills in the bundle with writeFile and infoPlist, then checks either
// what a real shell script reported or which paths RecordingLauncher noted. The launcher sits in
// the shared `dependencies`, so a test swaps it before building the service from them. The removal
// tests look at the resume data as soon as the call returns, but wait for the global thread pool
// before looking at the archive.
void writeFile(const QString& file, const QByteArray& bytes,
               QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner) {
    QDir().mkpath(QFileInfo(file).path());
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes);
    // Closed before the mode changes and before anyone runs the file: Linux refuses to execute a
    // file that is still open for writing.
    out.close();
    QFile::setPermissions(file, permissions);
}

// The argument is a whole XML element, not bare text, so a case can supply another type or slip in
// further keys after CFBundleExecutable.
QByteArray infoPlist(const QByteArray& executableValue) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleExecutable</key>" +
           executableValue + "</dict></plist>\n";
}

// Notes launches instead of making them.
class RecordingLauncher final : public ApplicationLauncher {
public:
    QStringList launched;
    // Answers true so that the caller sees a successful launch; the second argument is not
    // recorded.
    bool launchDetached(const QString& program, const QString&) override {
        launched << program;
        return true;
    }
};

using Launch = InstallFixture;

TEST_F(Launch, StartsTheBundlesProgramAndDoesNotWaitForIt) {
    // The program reports that it started and then blocks until the test lets it go, which the test
    // does only after the launch call has returned.
    const QString contents = installedBundle() + QStringLiteral("/Contents");
    const QString started = path(QStringLiteral("started"));
    const QString gate = path(QStringLiteral("gate"));
    // A FIFO makes the block dependable: the script's `read` cannot get past opening it until a
    // writer opens the other end.
    ASSERT_EQ(mkfifo(QFile::encodeName(gate).constData(), 0600), 0);
    writeFile(contents + QStringLiteral("/Info.plist"), infoPlist("<string>kelpa</string>"));
    // The script writes `$0`, the path it was started by, so the test can compare the exact
    // program. The single quotes keep paths with spaces in one piece.
    writeFile(contents + QStringLiteral("/MacOS/kelpa"),
              "#!/bin/sh\necho \"$0\" > '" + QFile::encodeName(started) + "'\nread line < '" + QFile::encodeName(gate) +
                  "'\n",
              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // If this call waited for the program to end, it would hang here, because the FIFO is opened
    // for writing only further down.
    InstallerService(dependencies).launchInstalledApp();

    // Waits for content, not mere existence: the shell's redirection creates the file empty before
    // `echo` fills it.
    ASSERT_TRUE(spinUntil([&] { return QFileInfo(started).size() > 0; }));
    QFile report(started);
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(report.readAll()).trimmed(), contents + QStringLiteral("/MacOS/kelpa"));
    QFile release(gate);
    // This open blocks in turn until the script has reached its `read`, so the order in which the
    // two sides arrive does not matter.
    ASSERT_TRUE(release.open(QIODevice::WriteOnly));
    release.write("go\n");
}

// The recorder proves that no launch is asked for; the second round, with the system's launcher,
// only has to return.
TEST_F(Launch, ReturnsWhenNothingIsInstalled) {
    auto launcher = std::make_shared<RecordingLauncher>();
    dependencies.launcher = launcher;
    InstallerService(dependencies).launchInstalledApp();
    EXPECT_EQ(launcher->launched, QStringList{});
    dependencies.launcher = systemApplicationLauncher();
    InstallerService(dependencies).launchInstalledApp();
}

class RefusedExecutable : public InstallFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(RefusedExecutable, IsNotStarted) {
    auto launcher = std::make_shared<RecordingLauncher>();
    dependencies.launcher = launcher;
    writeFile(installedBundle() + QStringLiteral("/Contents/Info.plist"), infoPlist(GetParam()));
    InstallerService(dependencies).launchInstalledApp();
    EXPECT_EQ(launcher->launched, QStringList{});
}

// Covers steps upwards, the two dot names, an absolute path, a nested path, an empty name and a
// wrong type. In the last value CFBundleExecutable is followed directly by another key, so the
// string `kelpa` belongs to `Other` and must not be taken.
INSTANTIATE_TEST_SUITE_P(Values, RefusedExecutable,
                         ::testing::Values("<string>../../../outside/evil</string>", "<string>..</string>",
                                           "<string>.</string>", "<string>/bin/sh</string>",
                                           "<string>sub/kelpa</string>", "<string></string>", "<integer>1</integer>",
                                           "<key>Other</key><string>kelpa</string>"));

// A hostile Info.plist ends the launch step quietly: a link to /dev/zero is not followed, a file
// past the size bound is not read, 200,000 nested arrays do not reach the stack.
TEST_F(Launch, AHostileInfoPlistLaunchesNothing) {
    const QString plistPath = installedBundle() + QStringLiteral("/Contents/Info.plist");
    // The two oversized or deep cases keep the acceptable name `kelpa`, so the name cannot be the
    // reason nothing starts.
    const std::vector<std::function<void()>> hostile = {
        [&] {
            QDir().mkpath(QFileInfo(plistPath).path());
            ASSERT_EQ(::symlink("/dev/zero", QFile::encodeName(plistPath).constData()), 0);
        },
        [&] { writeFile(plistPath, infoPlist("<string>kelpa</string>") + QByteArray(2 * 1024 * 1024, ' ')); },
        [&] {
            writeFile(plistPath,
                      infoPlist("<string>kelpa</string><key>Deep</key>" + QByteArray("<array>").repeated(200000) +
                                QByteArray("</array>").repeated(200000)));
        },
    };
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        SCOPED_TRACE(i);
        // Removes the link itself after the first case; otherwise the next writeFile would open
        // /dev/zero through it.
        QFile::remove(plistPath);
        // A failed ASSERT inside a lambda or writeFile only leaves that function; this wrapper
        // makes it end the test.
        ASSERT_NO_FATAL_FAILURE(hostile[i]());
        auto launcher = std::make_shared<RecordingLauncher>();
        dependencies.launcher = launcher;
        InstallerService(dependencies).launchInstalledApp();
        EXPECT_EQ(launcher->launched, QStringList{});
    }
}

// Dots and a space inside a name are fine as long as it is a single component: `..` alone is
// refused above, `kelpa ..name` is not.
TEST_F(Launch, ANameOfOneComponentIsStartedFromContentsMacOS) {
    auto launcher = std::make_shared<RecordingLauncher>();
    dependencies.launcher = launcher;
    writeFile(installedBundle() + QStringLiteral("/Contents/Info.plist"), infoPlist("<string>kelpa ..name</string>"));
    InstallerService(dependencies).launchInstalledApp();
    EXPECT_EQ(launcher->launched, QStringList{installedBundle() + QStringLiteral("/Contents/MacOS/kelpa ..name")});
}

using RemoveDownload = InstallFixture;

TEST_F(RemoveDownload, DeletesTheArchiveAndTheResumeData) {
    const QString zip = path(QStringLiteral("tmp/kelpa-download-1.zip"));
    writeFile(zip, "archive");
    writeFile(dependencies.resumeDataFile, "resume");
    writeFile(path(QStringLiteral("tmp/other.zip")), "other");
    InstallerService(dependencies).removeDownloadedFile(QUrl::fromLocalFile(zip));
    EXPECT_FALSE(QFile::exists(dependencies.resumeDataFile));        // at once
    // Without this wait the next check would race with the deletion. The limit is in milliseconds.
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));  // the archive goes in the background
    EXPECT_FALSE(QFile::exists(zip));
    EXPECT_FALSE(QFile::exists(dependencies.resumeDataFile));
    EXPECT_TRUE(QFile::exists(path(QStringLiteral("tmp/other.zip"))));
}

TEST_F(RemoveDownload, StillDeletesTheResumeDataWhenTheArchiveIsGone) {
    writeFile(dependencies.resumeDataFile, "resume");
    InstallerService service(dependencies);
    service.removeDownloadedFile(QUrl::fromLocalFile(path(QStringLiteral("tmp/absent.zip"))));
    EXPECT_FALSE(QFile::exists(dependencies.resumeDataFile));
    // By now neither file exists; the repeated call merely has to return.
    service.removeDownloadedFile(QUrl::fromLocalFile(path(QStringLiteral("tmp/absent.zip"))));
}

// Uses default-built dependencies, not the fixture's, since the default path is what is being
// checked.
TEST(ResumeDataLocation, IsTheDownloadsStoreInTheUsersCachesFolder) {
    EXPECT_EQ(InstallerDependencies().resumeDataFile,
              resumeDataFilePath(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)));
}

}  // namespace
}  // namespace kelpa::test
