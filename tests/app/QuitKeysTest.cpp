// The real installer program on an X display, as a person meets it with no network: its alert is up
// and has the focus, and every way out ends the program at once with the status of what happened.
// The test program runs in a network namespace of its own with only loopback, which the installer
// inherits: it finds no network at launch and shows its alert.
#include "testing/CoroTest.h"
#include "testing/PrivateNetwork.h"

#include "app/FailureClass.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include <sys/stat.h>

namespace kelpa {
namespace {

using namespace std::chrono_literals;

const QString program = QStringLiteral(KELPA_BUNDLE_DIR "/Contents/MacOS/kelpa-installer");

// The output of a command, or nothing when it could not run or ended with an error.
std::optional<QByteArray> outputOf(const QString& command, const QStringList& arguments, const QString& display) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    process.setProcessEnvironment(environment);
    process.start(command, arguments);
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit) return std::nullopt;
    if (process.exitCode() != 0) return std::nullopt;
    return process.readAllStandardOutput();
}

struct WayOut {
    const char* name;
    // xdotool's arguments after focusing a window: the keys pressed.
    QStringList keys;
    // Pressed on the alert, else on the installer's own window.
    bool onAlert;
};

class QuitKeysTest : public ::testing::TestWithParam<WayOut> {
protected:
    void SetUp() override {
        if (!test::inPrivateNetwork()) GTEST_SKIP() << "the installer needs a network namespace without a way out";
        for (const char* tool : {"Xvfb", "xdotool"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) GTEST_SKIP() << "no " << tool;
        ASSERT_TRUE(root.isValid());
        for (const char* folder : {"home/.cache", "home/.local/share", "tmp", "run"})
            ASSERT_TRUE(QDir().mkpath(root.filePath(QLatin1String(folder))));
        ASSERT_EQ(chmod(QFile::encodeName(root.filePath(QStringLiteral("run"))).constData(), 0700), 0);
    }

    // Starts an X server of this test's own and sets display; false when none came up.
    bool startDisplay() {
        display.clear();
        // A display number of this process's own: tests run side by side, and servers choosing
        // their own number race for the same one. A number taken meanwhile makes the server end.
        for (int attempt = 0; attempt < 10 && display.isEmpty(); ++attempt) {
            const int number = 300 + static_cast<int>(QRandomGenerator::global()->bounded(5000));
            if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number))) continue;
            xvfb.start(QStringLiteral("Xvfb"),
                       {QStringLiteral(":%1").arg(number), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                        QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1024x768x24")});
            const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
            test::spinUntil([&] { return QFile::exists(socket) || xvfb.state() == QProcess::NotRunning; }, 15s);
            // The socket is there before the server answers on it: ask it something.
            const QString candidate = QStringLiteral(":%1").arg(number);
            if (xvfb.state() == QProcess::Running &&
                test::spinUntil(
                    [&] {
                        return outputOf(QStringLiteral("xdotool"), {QStringLiteral("getdisplaygeometry")}, candidate)
                                   .has_value() ||
                               xvfb.state() == QProcess::NotRunning;
                    },
                    10s) &&
                xvfb.state() == QProcess::Running)
                display = candidate;
            else {
                xvfb.kill();
                xvfb.waitForFinished(5000);
            }
        }
        return !display.isEmpty();
    }

    void stopDisplay() {
        xvfb.kill();
        xvfb.waitForFinished(5000);
    }

    void TearDown() override {
        installer.kill();
        installer.waitForFinished(5000);
        xvfb.terminate();
        xvfb.waitForFinished(5000);
    }

    void start() {
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        environment.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
        environment.insert(QStringLiteral("TMPDIR"), root.filePath(QStringLiteral("tmp")));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), root.filePath(QStringLiteral("home/.cache")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("home/.local/share")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("run")));
        environment.insert(QStringLiteral("DISPLAY"), display);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        // In a sanitizer build the desktop bus library, which the toolkit loads on a display, keeps
        // a buffer at exit that the leak check would turn into status 1; the program's own code is
        // checked for leaks by the tests that run it in their process.
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        installer.setProcessEnvironment(environment);
        installer.setProcessChannelMode(QProcess::MergedChannels);
        installer.start(program, {});
        ASSERT_TRUE(installer.waitForStarted(10000));
    }

    // The installer's visible windows, the first it showed first.
    QStringList windows() {
        const auto found = outputOf(QStringLiteral("xdotool"),
                                    {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                     QString::number(installer.processId())},
                                    display);
        return found ? QString::fromLatin1(*found).split(u'\n', Qt::SkipEmptyParts) : QStringList();
    }

    QTemporaryDir root;
    QProcess xvfb;
    QProcess installer;
    QString display;
};

TEST_P(QuitKeysTest, EndsTheInstallerWithTheStatusOfWhatHappened) {
    // The window, then its alert beside it. Other programs on this machine start X servers too: a
    // display lost to one of them before the installer connected is started again.
    QStringList shown;
    QByteArray output;
    for (int attempt = 0; attempt < 3 && shown.size() != 2; ++attempt) {
        ASSERT_TRUE(startDisplay()) << "no X display";
        start();
        test::spinUntil(
            [&] {
                shown = windows();
                return shown.size() >= 2 || installer.state() == QProcess::NotRunning;
            },
            30s);
        if (shown.size() == 2) break;
        output += installer.readAll();
        installer.kill();
        installer.waitForFinished(5000);
        stopDisplay();
    }
    ASSERT_EQ(shown.size(), 2) << output.toStdString();
    const QString target = GetParam().onAlert ? shown.last() : shown.first();
    ASSERT_TRUE(
        outputOf(QStringLiteral("xdotool"),
                 QStringList{QStringLiteral("windowfocus"), QStringLiteral("--sync"), target, QStringLiteral("key")} +
                     GetParam().keys,
                 display));
    ASSERT_TRUE(installer.waitForFinished(10000)) << "still running after " << GetParam().name;
    EXPECT_EQ(installer.exitStatus(), QProcess::NormalExit);
    // The flow had ended before the keys: no network at launch.
    EXPECT_EQ(installer.exitCode(), exitstatus::noNetwork) << installer.readAll().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Ways, QuitKeysTest,
                         ::testing::Values(WayOut{"ReturnOnTheAlert", {QStringLiteral("Return")}, true},
                                           WayOut{"EscapeOnTheAlert", {QStringLiteral("Escape")}, true},
                                           WayOut{"CtrlQOnTheAlert", {QStringLiteral("ctrl+q")}, true},
                                           WayOut{"CtrlWOnTheAlert", {QStringLiteral("ctrl+w")}, true},
                                           WayOut{"CtrlQOnTheWindowBehindTheAlert", {QStringLiteral("ctrl+q")}, false},
                                           WayOut{"CtrlWOnTheWindowBehindTheAlert", {QStringLiteral("ctrl+w")}, false}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kelpa
