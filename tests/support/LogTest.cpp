/*
 * Checks what log() puts on standard output, byte for byte, and where a line goes when a system
 * log writer or a testing sink is set. Each test runs log() inside captureStdout(), which points
 * the process's output descriptor at a temporary file and returns the file's bytes. The writer and
 * the sink outlive the call that sets them, so the tests that set one take it out again before
 * they check anything; left in place, it would get the lines of later tests.
 */
#include "support/Log.h"

#include "testing/CaptureStdout.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <thread>
#include <vector>

using namespace kelpa;

namespace {

using kelpa::test::captureStdout;

// No system's log is set in this executable: every line goes to standard output.
using LogStdoutTest = ::testing::Test;

TEST_F(LogStdoutTest, WithoutAJournalPrintsCategoryInBracketsThenTheMessage) {
    const QByteArray out =
        captureStdout([] { log(QStringLiteral("Event 'install_completed' sent"), QStringLiteral("App")); });
    EXPECT_EQ(out, QByteArray("[App] Event 'install_completed' sent\n"));
}

// A message used as a printf format would read arguments nobody passed at %s and %d, and write
// through one at %n.
TEST_F(LogStdoutTest, PercentSignsStayLiteral) {
    const QByteArray out =
        captureStdout([] { log(QStringLiteral("100% done %s %n %d"), QStringLiteral("FilenameParser")); });
    EXPECT_EQ(out, QByteArray("[FilenameParser] 100% done %s %n %d\n"));
}

// Text from outside (an error body, a mount path) cannot forge a line nor reach the terminal as a
// control sequence: every control character is escaped, and a backslash doubled so that an escape
// already in the text stays apart from those made here.
TEST_F(LogStdoutTest, ControlCharactersAreEscapedSoEachMessageIsOneLine) {
    struct Case {
        const char* name;
        QString message;
        QByteArray printed;
    };
    const std::vector<Case> cases = {
        {"line break forging a line", QStringLiteral("HTTP error 500: x\n[App] Analytics event 'a' sent"),
         "[App] HTTP error 500: x\\n[App] Analytics event 'a' sent\n"},
        {"carriage return", QStringLiteral("a\rb"), "[App] a\\rb\n"},
        {"tab", QStringLiteral("a\tb"), "[App] a\\tb\n"},
        {"terminal sequence", QStringLiteral("\x1b]0;owned\x07\x1b[2J"), "[App] \\x1b]0;owned\\x07\\x1b[2J\n"},
        {"NUL and DEL", QString(QChar(0)) + QStringLiteral("\x7f"), "[App] \\x00\\x7f\n"},
        {"C1 introducer", QString(QChar(0x9b)) + QStringLiteral("31m"), "[App] \\u009b31m\n"},
        {"line separator", QString(QChar(0x2028)), "[App] \\u2028\n"},
        {"backslash", QStringLiteral("a\\nb"), "[App] a\\\\nb\n"},
        {"other text untouched", QStringLiteral("caf\u00e9 'x' 100%"), "[App] caf\xc3\xa9 'x' 100%\n"},
    };
    for (const Case& c : cases) {
        const QByteArray out = captureStdout([&] { log(c.message, QStringLiteral("App")); });
        EXPECT_EQ(out, c.printed) << c.name;
        // Checked apart from the text, so a failure shows directly that a message broke into
        // several lines or lost its line end.
        EXPECT_EQ(out.count('\n'), 1) << c.name;
    }
}

TEST_F(LogStdoutTest, ConcurrentLinesDoNotInterleave) {
    const QByteArray out = captureStdout([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([t] {
                // The long tail of x makes a cut visible: a line split by another thread's text
                // loses its expected start or its full tail.
                for (int i = 0; i < 200; ++i)
                    log(QStringLiteral("thread %1 line %2 ").arg(t).arg(i) + QString(200, QLatin1Char('x')),
                        QStringLiteral("App"));
            });
        // Joined inside the captured call, because output written after it returns would miss the
        // temporary file.
        for (std::thread& thread : threads) thread.join();
    });
    const QList<QByteArray> lines = out.split('\n');
    // Stops the test on a wrong count, since the loop below indexes 1600 lines.
    ASSERT_EQ(lines.size(), 8 * 200 + 1);  // the last piece follows the final line end
    for (int i = 0; i < 8 * 200; ++i) {
        EXPECT_TRUE(lines[i].startsWith("[App] thread ")) << i;
        EXPECT_TRUE(lines[i].endsWith(QByteArray(200, 'x'))) << i;
    }
}

// A line the system's log takes goes nowhere else; one it refuses goes to standard output.
TEST(LogSystemLogTest, StandardOutputTakesWhatTheSystemsLogRefuses) {
    // Static, so the writer below can use both without capturing anything.
    static QStringList taken;
    static bool accept = true;
    setSystemLogWriter([](const QString& message, const QString& category) {
        if (accept) taken.append(category + u' ' + message);
        return accept;
    });
    const QByteArray quiet = captureStdout([] { log(QStringLiteral("taken"), QStringLiteral("App")); });
    // The same writer stays set and from here on returns false, which sends the next line to
    // standard output.
    accept = false;
    const QByteArray refused = captureStdout([] { log(QStringLiteral("refused"), QStringLiteral("App")); });
    setSystemLogWriter(nullptr);

    EXPECT_EQ(taken, QStringList{QStringLiteral("App taken")});
    EXPECT_TRUE(quiet.isEmpty()) << quiet.constData();
    EXPECT_EQ(refused, QByteArray("[App] refused\n"));
}

TEST(LogSinkTest, CapturesMessageAndCategoryWithoutWritingAnything) {
    std::vector<std::pair<QString, QString>> lines;
    setLogSinkForTesting(
        [&](const QString& message, const QString& category) { lines.emplace_back(message, category); });
    const QByteArray out = captureStdout([] { log(QStringLiteral("hello 50%"), QStringLiteral("App")); });
    // Removed before the ASSERT, which may leave the test early: the sink refers to the local
    // vector and must not outlive it.
    setLogSinkForTesting({});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, QStringLiteral("hello 50%"));
    EXPECT_EQ(lines[0].second, QStringLiteral("App"));
    EXPECT_TRUE(out.isEmpty());
}

}  // namespace
