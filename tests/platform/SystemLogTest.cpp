// log() through the system's log (the journal), read back from a journal of the test's own, and the
// locks log() takes.
// The executable is linked with pthread locking wrapped (see CMakeLists.txt), so a test can count the
// locks that the code linked into it takes on the calling thread.
#include "platform/SystemLog.h"
#include "support/Log.h"
#include "support/Uuid.h"

#include "PrivateJournal.h"
#include "testing/CaptureStdout.h"

#include <QFile>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace {

thread_local bool t_counting = false;
thread_local int t_locks = 0;

void countLock() {
    if (t_counting) ++t_locks;
}

}  // namespace

extern "C" {
int __real_pthread_mutex_lock(pthread_mutex_t* mutex);
int __real_pthread_mutex_trylock(pthread_mutex_t* mutex);
int __real_pthread_rwlock_rdlock(pthread_rwlock_t* lock);
int __real_pthread_rwlock_wrlock(pthread_rwlock_t* lock);

int __wrap_pthread_mutex_lock(pthread_mutex_t* mutex) {
    countLock();
    return __real_pthread_mutex_lock(mutex);
}
int __wrap_pthread_mutex_trylock(pthread_mutex_t* mutex) {
    countLock();
    return __real_pthread_mutex_trylock(mutex);
}
int __wrap_pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
    countLock();
    return __real_pthread_rwlock_rdlock(lock);
}
int __wrap_pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
    countLock();
    return __real_pthread_rwlock_wrlock(lock);
}
}

namespace kelpa {
namespace {

using namespace std::chrono_literals;

template <typename Action>
int locksTakenDuring(Action action) {
    t_locks = 0;
    t_counting = true;
    action();
    t_counting = false;
    return t_locks;
}

using kelpa::test::captureStdout;

// The counting itself works, so a zero below means no lock was taken.
TEST(LogLockTest, CountsTheLocksOfStandardMutexes) {
    std::mutex mutex;
    std::shared_mutex shared;
    EXPECT_EQ(locksTakenDuring([&] { std::lock_guard lock(mutex); }), 1);
    EXPECT_EQ(locksTakenDuring([&] { std::shared_lock lock(shared); }), 1);
    EXPECT_EQ(locksTakenDuring([&] { std::unique_lock lock(shared); }), 1);
}

TEST(LogLockTest, StandardOutputPathTakesNoLock) {
    if (QFile::exists(QStringLiteral("/run/systemd/journal/socket"))) GTEST_SKIP() << "a journal runs here";
    useSystemLog();
    int locks = -1;
    const QByteArray out =
        captureStdout([&] { locks = locksTakenDuring([] { log(QStringLiteral("no lock"), QStringLiteral("App")); }); });
    EXPECT_EQ(locks, 0);
    EXPECT_EQ(out, QByteArray("[App] no lock\n"));
}

class LogJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!journal.unavailableReason().isEmpty()) GTEST_SKIP() << journal.unavailableReason().toStdString();
        useSystemLog();
    }

    test::PrivateJournal journal;
};

// Each line is one entry: the message alone (a percent sign literal, no category in it), the
// subsystem and category in fields of their own, at the info priority; nothing on standard output.
TEST_F(LogJournalTest, WritesSubsystemCategoryAndInfoPriority) {
    for (const QString& category : {QStringLiteral("App"), QStringLiteral("FilenameParser")}) {
        SCOPED_TRACE(category.toStdString());
        const QString message = QStringLiteral("Event 'install_completed' 100% %s sent ") + newUuidString();
        const QByteArray out = captureStdout([&] { log(message, category); });
        EXPECT_TRUE(out.isEmpty()) << out.constData();

        const auto entry = journal.entryWithMessage(message.toUtf8(), 10s);
        ASSERT_TRUE(entry) << "no journal entry with the message";
        EXPECT_EQ(entry->at("MESSAGE"), message.toStdString());
        EXPECT_EQ(entry->at("PRIORITY"), "6");
        EXPECT_EQ(entry->at("SUBSYSTEM"), "com.kelpa.installer");
        EXPECT_EQ(entry->at("CATEGORY"), category.toStdString());
        EXPECT_EQ(entry->at("SYSLOG_IDENTIFIER"), "kelpa-installer");
    }
}

TEST_F(LogJournalTest, JournalPathTakesNoLock) {
    const QString message = QStringLiteral("no lock ") + newUuidString();
    EXPECT_EQ(locksTakenDuring([&] { log(message, QStringLiteral("App")); }), 0);
    EXPECT_TRUE(journal.entryWithMessage(message.toUtf8(), 10s));
}

}  // namespace
}  // namespace kelpa
