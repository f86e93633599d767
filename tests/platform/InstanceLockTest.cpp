// The one-installer-per-user lock between real processes, the request to bring the running one's
// window forward, and the modes of what the lock leaves in its folder.
#include "platform/InstanceLock.h"

#include "testing/CoroTest.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

    QString socketPath() const { return folder() + QStringLiteral("/installer.socket"); }

    // A peer on the socket that sends what a test says, unlike a later installer; -1 when it
    // cannot connect.
    int connectPeer() const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(socketPath());
        std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }

    // Whether the running installer has closed its end of the peer's connection, without waiting.
    static bool hungUp(int peer) {
        pollfd ready{peer, POLLIN, 0};
        if (::poll(&ready, 1, 0) != 1) return false;
        char byte = 0;
        const ssize_t got = ::recv(peer, &byte, 1, MSG_DONTWAIT);
        return got == 0 || (got < 0 && errno == ECONNRESET);
    }

    // A later installer's request, made on another thread while this one runs the event loop, and
    // served once requests has grown by one.
    static ::testing::AssertionResult served(const QString& folder, const int& requests) {
        const int before = requests;
        std::atomic<int> answered{-1};
        std::thread later([&] { answered = requestActivation(folder) ? 1 : 0; });
        const bool done = test::spinUntil([&] { return requests != before && answered != -1; }, 10s);
        later.join();
        if (done && answered == 1 && requests == before + 1) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "answered " << answered << ", requests " << before << " -> " << requests;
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

// The request may stop the listening: the socket goes, and nothing of the listening is used after.
TEST_F(InstanceLockTest, TheRequestMayStopTheListening) {
    auto lock = InstanceLock::acquire(folder());
    ASSERT_TRUE(lock.ok());
    int requests = 0;
    ASSERT_TRUE((*lock)->listenForActivation([&] {
        ++requests;
        (*lock)->stopListening();
    }));
    EXPECT_TRUE(served(folder(), requests));
    EXPECT_FALSE(QFileInfo::exists(socketPath()));
    EXPECT_FALSE(requestActivation(folder()));
}

// What a peer sends that is not the request: the running installer hangs up without coming forward,
// and still serves the next later installer.
TEST_F(InstanceLockTest, WhatIsNotARequestIsHungUpOnAndDoesNotActivate) {
    auto lock = InstanceLock::acquire(folder());
    ASSERT_TRUE(lock.ok());
    int requests = 0;
    ASSERT_TRUE((*lock)->listenForActivation([&] { ++requests; }));
    const struct {
        const char* what;
        std::string bytes;
    } peers[] = {
        {"a stray byte", "x"},
        {"more bytes than one read takes, none of them the request", std::string(200, 'x')},
        {"nothing, hanging up its side", ""},
    };
    for (const auto& peer : peers) {
        SCOPED_TRACE(peer.what);
        const int fd = connectPeer();
        ASSERT_GE(fd, 0);
        if (peer.bytes.empty())
            ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
        else
            ASSERT_EQ(::send(fd, peer.bytes.data(), peer.bytes.size(), MSG_NOSIGNAL), ssize_t(peer.bytes.size()));
        EXPECT_TRUE(test::spinUntil([&] { return hungUp(fd); }, 10s));
        ::close(fd);
        EXPECT_EQ(requests, 0);
        EXPECT_TRUE(served(folder(), requests));
        requests = 0;
    }
}

// Peers that connect and never write nor hang up do not keep a later installer from being heard,
// however many.
TEST_F(InstanceLockTest, SilentPeersDoNotKeepALaterInstallerFromBeingHeard) {
    auto lock = InstanceLock::acquire(folder());
    ASSERT_TRUE(lock.ok());
    int requests = 0;
    ASSERT_TRUE((*lock)->listenForActivation([&] { ++requests; }));
    std::vector<int> silent;
    for (int i = 0; i < 20; ++i) {
        silent.push_back(connectPeer());
        ASSERT_GE(silent.back(), 0);
    }
    EXPECT_TRUE(served(folder(), requests));
    for (const int fd : silent) ::close(fd);
    EXPECT_TRUE(served(folder(), requests));
}

// Holding the lock, what is left at the socket's name goes before the socket is made; a link there
// is removed, never followed.
TEST_F(InstanceLockTest, ListensOverWhatIsLeftAtTheSocketsName) {
    auto lock = InstanceLock::acquire(folder());
    ASSERT_TRUE(lock.ok());
    const QByteArray name = QFile::encodeName(socketPath());
    const QString outside = root.filePath(QStringLiteral("outside"));
    const auto leaveSocket = [&] {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);  // as a killed installer does: the file stays
        return bound;
    };
    const auto leaveLink = [&] {
        QFile file(outside);
        const bool written = file.open(QIODevice::WriteOnly) && file.write("kept") == 4;
        file.close();
        return written && ::chmod(QFile::encodeName(outside).constData(), 0644) == 0 &&
               ::symlink(QFile::encodeName(outside).constData(), name.constData()) == 0;
    };
    const struct {
        const char* what;
        std::function<bool()> leave;
    } leftovers[] = {{"the socket of a killed installer", leaveSocket}, {"a link to a file elsewhere", leaveLink}};
    for (const auto& leftover : leftovers) {
        SCOPED_TRACE(leftover.what);
        ASSERT_TRUE(leftover.leave());
        int requests = 0;
        ASSERT_TRUE((*lock)->listenForActivation([&] { ++requests; }));
        EXPECT_TRUE(served(folder(), requests));
        (*lock)->stopListening();
        EXPECT_FALSE(QFileInfo::exists(socketPath()));
    }
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(outside).constData(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    QFile file(outside);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "kept");
}

// A folder whose socket name does not fit a local socket's address still holds the lock; nobody can
// be asked to come forward there, and nothing is written past the address.
TEST_F(InstanceLockTest, HoldsInAFolderTooDeepForTheSocket) {
    const QString deep = root.filePath(QString(120, QLatin1Char('d')));
    auto lock = InstanceLock::acquire(deep);
    ASSERT_TRUE(lock.ok());
    EXPECT_FALSE((*lock)->listenForActivation([] {}));
    EXPECT_FALSE(requestActivation(deep));
    EXPECT_TRUE(InstanceLock::isHeldElsewhere(InstanceLock::acquire(deep).error()));
}

// Only a regular file of the user's own is the lock: a link at its name is not followed, and a pipe,
// a folder or another user's file there fail the take, which does not say that an installer runs.
TEST_F(InstanceLockTest, IsOnlyARegularFileOfTheUsersOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root";
    const QString outside = root.filePath(QStringLiteral("outside"));
    const QByteArray lockFile = QFile::encodeName(folder() + QStringLiteral("/installer.lock"));
    struct Case {
        const char* what;
        std::function<bool()> place;
    };
    const Case cases[] = {
        {"a link to a file of the user's elsewhere",
         [&] { return ::symlink(QFile::encodeName(outside).constData(), lockFile.constData()) == 0; }},
        {"a pipe", [&] { return ::mkfifo(lockFile.constData(), 0600) == 0; }},
        {"a folder", [&] { return ::mkdir(lockFile.constData(), 0700) == 0; }},
        {"a file of another user",
         [&] {
             const int fd = ::open(lockFile.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
             const bool made = fd >= 0 && ::fchown(fd, 65534, 65534) == 0;
             if (fd >= 0) ::close(fd);
             return made;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(QDir(folder()).removeRecursively() || !QFileInfo::exists(folder()));
        ASSERT_TRUE(QDir().mkpath(folder()));
        QFile file(outside);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write("kept") == 4);
        file.close();
        ASSERT_EQ(::chmod(QFile::encodeName(outside).constData(), 0644), 0);
        ASSERT_TRUE(c.place());

        const auto lock = InstanceLock::acquire(folder());

        ASSERT_FALSE(lock.ok());
        EXPECT_FALSE(InstanceLock::isHeldElsewhere(lock.error()));
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(outside).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0644u);
    }
}

// Owner-only for any umask; the socket keeps the owner's bits even under a umask that takes them,
// so that the user's later installers can connect.
TEST_F(InstanceLockTest, ItsFolderAndFilesAreOwnerOnlyWhateverTheUmask) {
    for (const mode_t mask : {mode_t{0}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        const mode_t previous = ::umask(mask);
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
        EXPECT_EQ(modeOf(folder() + QStringLiteral("/installer.socket")) & 0600, 0600u);
    }
}

}  // namespace
}  // namespace kelpa
