/*
 * Runs an installer program on a private Xvfb display and lets a test watch its windows, send it
 * keys and read its exit code and log. start() must come first: it brings up the display and
 * folders once, then replaces the installer process on each call. The first window seen becomes
 * the main window, and the alert methods treat whatever else windows() lists as an alert. The
 * installer, the display server and the xdotool calls all go through the world's installer
 * namespace, so they reach the same display.
 */
#include "InstallerSession.h"

#include "E2ePaths.h"
#include "testing/CoroTest.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

#include <filesystem>

namespace kelpa::e2e {

namespace {

// A file that cannot be opened reads as empty, so callers cannot tell a missing log from a blank
// one.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Asks politely first and kills only after 5 seconds, so a stuck process delays teardown by about
// 7 seconds at most.
void stop(QProcess& process) {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(2000);
    }
}

}  // namespace

InstallerSession::InstallerSession(E2eWorld& world, InstallerUser user) : m_world(world), m_user(std::move(user)) {}

InstallerSession::~InstallerSession() {
    // The installer goes before the display, since it is a client of that X server and would lose
    // its connection mid-shutdown otherwise.
    if (m_process) stop(*m_process);
    if (m_display) stop(*m_display);
}

QStringList InstallerSession::asUser(const QStringList& command) const {
    // An empty name means no user switch: the command runs with the identity of the test itself.
    // With uid 1000 and gid 1000, {"prog"} becomes setpriv --reuid=1000 --regid=1000
    // --clear-groups -- prog.
    if (m_user.name.isEmpty()) return command;
    return QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=%1").arg(m_user.uid),
                       QStringLiteral("--regid=%1").arg(m_user.gid), QStringLiteral("--clear-groups"),
                       QStringLiteral("--")} +
           command;
}

::testing::AssertionResult InstallerSession::startDisplay() {
    m_display = std::make_unique<QProcess>();
    // -displayfd 1: the server picks a free display and prints its number once it accepts clients.
    const QStringList command = E2eWorld::inNamespace(
        m_world.installerNamespace(), {QStringLiteral("Xvfb"), QStringLiteral("-displayfd"), QStringLiteral("1"),
                                       QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-ac"),
                                       QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1024x768x24")});
    m_display->start(command.first(), command.mid(1));
    // Waiting also ends when the server dies, so a failed launch is reported at once instead of
    // after 15 seconds. In that case there is no line to read and the number stays empty.
    const bool ready =
        test::spinUntil([&] { return m_display->canReadLine() || m_display->state() == QProcess::NotRunning; },
                        std::chrono::seconds(15));
    const QByteArray number = m_display->readLine().trimmed();
    if (!ready || number.isEmpty())
        return ::testing::AssertionFailure()
               << "Xvfb did not start: " << m_display->readAllStandardError().toStdString();
    // A printed "99" followed by a newline becomes ":99", the form DISPLAY expects.
    m_displayName = u':' + QString::fromLatin1(number);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult InstallerSession::start(const QString& program) {
    if (!m_dir.isValid()) return ::testing::AssertionFailure() << "no temporary folder";
    // Display and folders are set up once per session, so a second start() finds the home, cache
    // and settings the earlier run left behind.
    if (!m_display) {
        if (auto started = startDisplay(); !started) return started;
        for (const char* folder : {"tmp", "run", "home/.cache", "home/.local/share", "home/.config"})
            QDir().mkpath(m_dir.filePath(QLatin1String(folder)));
        // The runtime folder must be private to its owner, as XDG_RUNTIME_DIR demands. replace
        // drops whatever group and other bits the umask left.
        std::filesystem::permissions(m_dir.filePath(QStringLiteral("run")).toStdString(),
                                     std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
        if (!m_user.name.isEmpty()) {
            // Open to the user, and sticky, so nobody else can rename what the user's folders hold.
            std::filesystem::permissions(m_dir.path().toStdString(),
                                         std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
            // chown is not recursive here, so the list also names home and home/.local, which
            // mkpath created only as parents.
            for (const char* folder :
                 {"tmp", "run", "home", "home/.cache", "home/.local", "home/.local/share", "home/.config"})
                if (!runCommand({QStringLiteral("chown"), QStringLiteral("%1:%2").arg(m_user.uid).arg(m_user.gid),
                                 m_dir.filePath(QLatin1String(folder))}))
                    return ::testing::AssertionFailure() << "cannot hand the folders to " << m_user.name.toStdString();
        }
    }
    // Only one main installer runs at a time; the previous one gets a chance to end cleanly before
    // its QProcess is replaced.
    if (m_process) stop(*m_process);

    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(environment());
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // Append keeps the output of earlier runs in the same log, and lets runAnotherAlongside()
    // write there too.
    m_process->setStandardOutputFile(m_dir.filePath(QStringLiteral("installer.log")), QIODevice::Append);
    const QStringList started = command(program.isEmpty() ? QStringLiteral(KELPA_E2E_INSTALLER) : program);
    // Forget the previous run's window id, or the wait below would end at once with a stale one.
    m_mainWindow.clear();
    m_process->start(started.first(), started.mid(1));
    // This confirms only that the outermost wrapper command started, not that the installer behind
    // it did.
    if (!m_process->waitForStarted(10000)) return ::testing::AssertionFailure() << "the installer did not start";
    // The installer's own window is the first one it shows; alerts come later, beside it.
    test::spinUntil(
        [&] {
            const QStringList current = windows();
            if (!current.isEmpty()) m_mainWindow = current.first();
            return !m_mainWindow.isEmpty() || !running();
        },
        std::chrono::seconds(20));
    // Success does not promise a window: the installer may have ended already or shown nothing in
    // 20 seconds. m_mainWindow is then empty, and the alert and key methods report failure.
    return ::testing::AssertionSuccess();
}

// Runs a second copy of the default installer in the same environment while the first stays up.
// Gives nullopt if it did not start or outlived the limit, in which case it is stopped, and -1 if
// it crashed; real exit codes are never negative on Unix.
std::optional<int> InstallerSession::runAnotherAlongside(std::chrono::milliseconds limit) {
    QProcess another;
    another.setProcessEnvironment(environment());
    another.setProcessChannelMode(QProcess::MergedChannels);
    another.setStandardOutputFile(m_dir.filePath(QStringLiteral("installer.log")), QIODevice::Append);
    const QStringList started = command(QStringLiteral(KELPA_E2E_INSTALLER));
    another.start(started.first(), started.mid(1));
    if (!another.waitForStarted(10000)) return std::nullopt;
    const bool ended = test::spinUntil([&] { return another.state() == QProcess::NotRunning; }, limit);
    if (!ended) {
        stop(another);
        return std::nullopt;
    }
    return another.exitStatus() == QProcess::NormalExit ? another.exitCode() : -1;
}

QProcessEnvironment InstallerSession::environment() const {
    // Starts empty rather than from the system environment, so the test runner's own variables do
    // not reach the installer. DISPLAY is only meaningful after startDisplay() has set the name.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"));
    environment.insert(QStringLiteral("HOME"), m_dir.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("TMPDIR"), temporaryDir());
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), cachesDir());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("home/.local/share")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("home/.config")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("run")));
    environment.insert(QStringLiteral("DISPLAY"), m_displayName);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    environment.insert(QStringLiteral("KELPA_SAMPLE_LAUNCH_RECORD"), launchRecord());
    environment.insert(QStringLiteral("KELPA_E2E_ELEVATION_RECORD"), elevationRecord());
    return environment;
}

QStringList InstallerSession::command(const QString& program) const {
    QStringList command = asUser({program});
    // sh takes the tool as $0 and the rest as $@. The mount sits outside setpriv because it needs
    // rights the target user may lack, and exec keeps the shell's process id for the installer,
    // which windows() searches by.
    if (!m_elevationTool.isEmpty())
        command = QStringList{QStringLiteral("sh"), QStringLiteral("-c"),
                              QStringLiteral("mount --bind \"$0\" /usr/bin/pkexec && exec \"$@\""), m_elevationTool} +
                  command;
    return E2eWorld::inNamespace(m_world.installerNamespace(), command);
}

// Unlike runAnotherAlongside(), a timeout leaves the installer running. Nullopt also covers a
// session never started, and -1 a crash, including an end through kill().
std::optional<int> InstallerSession::waitForExit(std::chrono::milliseconds limit) {
    if (!m_process) return std::nullopt;
    if (!test::spinUntil([&] { return m_process->state() == QProcess::NotRunning; }, limit)) return std::nullopt;
    return m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
}

void InstallerSession::kill() {
    if (m_process) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
}

// Returns without waiting; waitForExit() tells when and how the installer ended.
void InstallerSession::terminate() {
    if (m_process) m_process->terminate();
}

QStringList InstallerSession::windows() const {
    if (!running()) return {};
    QByteArray found;
    const QStringList command =
        E2eWorld::inNamespace(m_world.installerNamespace(),
                              {QStringLiteral("env"), QStringLiteral("DISPLAY=") + m_displayName,
                               QStringLiteral("xdotool"), QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                               QStringLiteral("--pid"), QString::number(m_process->processId())});
    // xdotool exits 1 when nothing matches; what it printed is still the (empty) answer.
    [[maybe_unused]] const auto searched = runCommand(command, &found, 10000);
    // One window id per line, so "41" and "57" on two lines give {"41", "57"}.
    return QString::fromLatin1(found).split(u'\n', Qt::SkipEmptyParts);
}

::testing::AssertionResult InstallerSession::waitForAlert(std::chrono::milliseconds limit) {
    const bool shown = test::spinUntil(
        [&] {
            QStringList current = windows();
            current.removeAll(m_mainWindow);
            // Without a known main window nothing counts as an alert, since a late main window
            // would be mistaken for one. With main "41", the list {"41", "57"} leaves "57" and
            // ends the wait.
            return (!m_mainWindow.isEmpty() && !current.isEmpty()) || !running();
        },
        limit);
    // The wait also ends when the installer exits, so running() is checked again to tell the two
    // apart.
    if (shown && running()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no alert appeared; the installer " << (running() ? "still runs" : "ended")
                                         << "; windows " << windows().join(u' ').toStdString() << ", main "
                                         << m_mainWindow.toStdString() << "\n"
                                         << output().toStdString();
}

::testing::AssertionResult InstallerSession::pressKeysOnAlert(const QString& keys) {
    QStringList shown = windows();
    shown.removeAll(m_mainWindow);
    if (m_mainWindow.isEmpty() || shown.isEmpty()) return ::testing::AssertionFailure() << "no alert on screen";
    // With several alerts open, the keys go to the last one xdotool lists.
    return pressKeysOn(shown.last(), keys);
}

::testing::AssertionResult InstallerSession::pressKeysOnWindow(const QString& keys) {
    if (m_mainWindow.isEmpty()) return ::testing::AssertionFailure() << "no window on screen";
    return pressKeysOn(m_mainWindow, keys);
}

::testing::AssertionResult InstallerSession::pressKeysOn(const QString& window, const QString& keys) {
    // --sync waits until the focus has moved, otherwise the keys could land in another window. The
    // keys travel as one argument, so each call sends a single key or chord such as Return or
    // alt+F4.
    return runCommand(E2eWorld::inNamespace(
        m_world.installerNamespace(),
        {QStringLiteral("env"), QStringLiteral("DISPLAY=") + m_displayName, QStringLiteral("xdotool"),
         QStringLiteral("windowfocus"), QStringLiteral("--sync"), window, QStringLiteral("key"), keys}));
}

::testing::AssertionResult InstallerSession::waitForNoAlert(std::chrono::milliseconds limit) {
    const bool gone = test::spinUntil(
        [&] {
            QStringList current = windows();
            current.removeAll(m_mainWindow);
            return current.isEmpty() || !running();
        },
        limit);
    // An ended installer has no windows either, so an empty list counts only while it still runs.
    if (gone && running()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the alert " << (running() ? "stayed" : "went with the installer") << "\n"
                                         << output().toStdString();
}

// Holds the merged standard output and error of every run in this session, not just the latest.
QByteArray InstallerSession::output() const {
    return readAll(m_dir.filePath(QStringLiteral("installer.log")));
}

}  // namespace kelpa::e2e
