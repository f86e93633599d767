// The one-installer-per-user lock between real processes, the request to bring the running one's
// window forward, and the modes of what the lock leaves in its folder.
#include "platform/InstanceLock.h"

#include "testing/CoroTest.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace kelpa {
namespace {

using namespace std::chrono_literals;

constexpr auto holderVariable = "KELPA_TEST_HOLD_INSTANCE_LOCK";

// Run as a child of the tests below: takes the lock in the folder the variable names, says so on
// its standard output and waits to be killed. Skipped in a normal run.
TEST(InstanceLockHolder, HoldsTheLockUntilKilled) {
    const QString folder = qEnvironmentVariable(holderVariable);
    if (folder.isEmpty()) GTEST_SKIP() << "only as a child process";
    auto lock = InstanceLock::acquire(folder);
    ASSERT_TRUE(lock.ok());
    std::fputs("held\n", stdout);
    std::fflush(stdout);
    for (;;) ::pause();
}

class InstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root.isValid()); }
    QString folder() const { return root.filePath(QStringLiteral("caches/kelpa-installer")); }

    // A child process of this test program holding the lock.
    std::unique_ptr<QProcess> startHolder() {
        auto child = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QLatin1String(holderVariable), folder());
        child->setProcessEnvironment(environment);
        child->start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--gtest_filter=InstanceLockHolder.HoldsTheLockUntilKilled")});
        // Past the test framework's own lines.
        bool held = false;
        EXPECT_TRUE(test::spinUntil(
            [&] {
                while (child->canReadLine()) held = held || child->readLine() == "held\n";
                return held || child->state() == QProcess::NotRunning;
            },
            10s));
        EXPECT_TRUE(held);
        return child;
    }

    QTemporaryDir root;
};

TEST_F(InstanceLockTest, HeldByALiveInstallerAndFreedWhenItIsKilled) {
    auto holder = startHolder();
    const auto second = InstanceLock::acquire(folder());
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(InstanceLock::isHeldElsewhere(second.error()));

    holder->kill();  // SIGKILL: nothing of the holder's own runs any more
    ASSERT_TRUE(holder->waitForFinished(10000));
    const auto next = InstanceLock::acquire(folder());
    ASSERT_TRUE(next.ok());
    // Held by this process now: a second take fails the same way.
    EXPECT_TRUE(InstanceLock::isHeldElsewhere(InstanceLock::acquire(folder()).error()));
}

TEST_F(InstanceLockTest, FreedWhenTheHolderEnds) {
    {
        auto lock = InstanceLock::acquire(folder());
        ASSERT_TRUE(lock.ok());
    }
    EXPECT_TRUE(InstanceLock::acquire(folder()).ok());
}

TEST_F(InstanceLockTest, ALaterInstallerAsksTheRunningOneToComeForward) {
    auto lock = InstanceLock::acquire(folder());
    ASSERT_TRUE(lock.ok());
    EXPECT_FALSE(requestActivation(folder())) << "nobody listens yet";
    int requests = 0;
    ASSERT_TRUE((*lock)->listenForActivation([&] { ++requests; }));
    // The request blocks its caller briefly, as the later installer does before it exits.
    std::atomic<int> answered{-1};
    std::thread later([&] { answered = requestActivation(folder()) ? 1 : 0; });
    EXPECT_TRUE(test::spinUntil([&] { return requests == 1 && answered != -1; }, 10s));
    later.join();
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(requests, 1);
    // Gone with the lock.
    lock->reset();
    EXPECT_FALSE(QFile::exists(folder() + QStringLiteral("/installer.socket")));
    EXPECT_FALSE(requestActivation(folder()));
}

TEST_F(InstanceLockTest, ItsFolderAndFilesAreOwnerOnlyWhateverTheUmask) {
    const mode_t previous = ::umask(0);
    auto lock = InstanceLock::acquire(folder());
    const bool listening = lock.ok() && (*lock)->listenForActivation([] {});
    ::umask(previous);
    ASSERT_TRUE(listening);
    const auto modeOf = [](const QString& path) {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
    };
    EXPECT_EQ(modeOf(folder()), 0700u);
    EXPECT_EQ(modeOf(folder() + QStringLiteral("/installer.lock")), 0600u);
    EXPECT_EQ(modeOf(folder() + QStringLiteral("/installer.socket")) & 077, 0u);
}

}  // namespace
}  // namespace kelpa
