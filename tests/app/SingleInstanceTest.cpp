// The real installer program, started as a user would start it twice: the later one brings the
// running one forward and ends at once with status 0; a killed one never blocks the next; the next
// one removes at launch what a killed one left. The test program runs in a network namespace of
// its own with only loopback, which the installers inherit: they find no network and wait on their
// alert, sending nothing.
#include "testing/CoroTest.h"
#include "testing/PrivateNetwork.h"
#include "testing/TestFiles.h"

#include "download/ResumeData.h"
#include "download/ResumeDataStore.h"
#include "platform/PrivateFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace kelpa {
namespace {

using namespace std::chrono_literals;

const QString program = QStringLiteral(KELPA_BUNDLE_DIR "/Contents/MacOS/kelpa-installer");

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::inPrivateNetwork()) GTEST_SKIP() << "the installers need a network namespace without a way out";
        ASSERT_TRUE(root.isValid());
        for (const char* folder : {"home/.cache", "home/.local/share", "tmp", "run"})
            ASSERT_TRUE(QDir().mkpath(path(folder)));
        ASSERT_EQ(chmod(QFile::encodeName(path("run")).constData(), 0700), 0);
    }
    QString path(const char* relative) const { return root.filePath(QString::fromLatin1(relative)); }
    QString lockFolder() const { return path("home/.cache/kelpa-installer"); }
    QString workFolder() const { return path("tmp/kelpa-installer-") + QString::number(geteuid()); }

    // One run of the installer with this test's home, folders and an offscreen display.
    std::unique_ptr<QProcess> start() {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        environment.insert(QStringLiteral("HOME"), path("home"));
        environment.insert(QStringLiteral("TMPDIR"), path("tmp"));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), path("home/.cache"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), path("home/.local/share"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), path("run"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(program, {});
        EXPECT_TRUE(process->waitForStarted(10000));
        return process;
    }

    // Waits until the installer runs its flow (it has printed its first line) and listens for later
    // ones (its socket is there).
    ::testing::AssertionResult waitUntilRunning(QProcess& installer) {
        QByteArray output;
        const bool running = test::spinUntil(
            [&] {
                output += installer.readAll();
                return (output.contains("[FilenameParser]") &&
                        QFileInfo::exists(lockFolder() + QStringLiteral("/installer.socket"))) ||
                       installer.state() == QProcess::NotRunning;
            },
            20s);
        if (running && installer.state() == QProcess::Running) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the installer did not come up: " << output.toStdString();
    }

    static void stop(QProcess& installer) {
        installer.kill();
        installer.waitForFinished(10000);
    }

    QTemporaryDir root;
};

TEST_F(SingleInstanceTest, TheSecondBringsTheFirstForwardAndEndsAtOnceWithStatusZero) {
    auto first = start();
    ASSERT_TRUE(waitUntilRunning(*first));
    first->readAll();

    auto second = start();
    ASSERT_TRUE(second->waitForFinished(10000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    // It ran no flow at all: no line of the campaign detection, no event, no window.
    EXPECT_EQ(second->readAll(), QByteArray());

    // The first one was asked to come forward; the offscreen display says it cannot raise a window.
    QByteArray output;
    EXPECT_TRUE(test::spinUntil(
        [&] {
            output += first->readAll();
            return output.contains("raise()");
        },
        10s))
        << output.toStdString();
    EXPECT_EQ(first->state(), QProcess::Running);
    stop(*first);
}

TEST_F(SingleInstanceTest, AKilledInstallerNeverBlocksTheNext) {
    auto first = start();
    ASSERT_TRUE(waitUntilRunning(*first));
    stop(*first);  // SIGKILL: its socket file stays behind, its lock goes with it

    auto next = start();
    ASSERT_TRUE(waitUntilRunning(*next));
    // It holds the lock now: a later one ends at once.
    auto later = start();
    ASSERT_TRUE(later->waitForFinished(10000));
    EXPECT_EQ(later->exitCode(), 0);
    EXPECT_EQ(next->state(), QProcess::Running);
    stop(*next);
}

// What an installer killed part-way leaves in its private folder goes at the next launch, however
// young, except the partial file that the stored resume data continues.
TEST_F(SingleInstanceTest, TheNextLaunchRemovesWhatAKilledInstallerLeft) {
    auto killed = start();
    ASSERT_TRUE(waitUntilRunning(*killed));
    // What it would have had on disk mid-copy, in the private folder its download made.
    const QString work = workFolder();
    ASSERT_TRUE(ensurePrivateFolder(work).ok());
    ASSERT_TRUE(QDir().mkpath(work + QStringLiteral("/kelpa-extract-A/kelpa.app/Contents")));
    test::touch(work + QStringLiteral("/kelpa-extract-A/kelpa.app/Contents/Info.plist"));
    test::touch(work + QStringLiteral("/kelpa-download-B.zip"));
    const QString resumable = ResumeData::newPartialFileName();
    const QString abandoned = ResumeData::newPartialFileName();
    test::touch(work + QLatin1Char('/') + resumable);
    test::touch(work + QLatin1Char('/') + abandoned);
    ResumeData data{QUrl(QStringLiteral("https://localhost/a.zip")), "\"v1\"", 1, resumable, {}, 0};
    ResumeDataStore(path("home/.cache"), work).saveResumeData(data.encode());
    stop(*killed);

    auto next = start();
    ASSERT_TRUE(waitUntilRunning(*next));
    EXPECT_EQ(QDir(work).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{resumable});
    stop(*next);
}

}  // namespace
}  // namespace kelpa
