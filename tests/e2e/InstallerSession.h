#pragma once

// One run of the real installer binary inside the installer's namespace, on a virtual X display of
// its own, with a home, temporary, caches and data folder of its own. The sample application it
// launches records its start in launchRecord().
#include "E2eWorld.h"

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace kelpa::e2e {

struct InstallerUser {
    QString name;  // empty: the test's own user (root)
    uint uid = 0;
    uint gid = 0;
};

class InstallerSession {
public:
    explicit InstallerSession(E2eWorld& world, InstallerUser user = {});

    // A program that the system's elevation tool path shows while this installer runs (bind-mounted
    // inside the installer's own mount namespace); its runs are noted in elevationRecord().
    void setElevationTool(QString program) { m_elevationTool = std::move(program); }
    QString elevationRecord() const { return m_dir.filePath(QStringLiteral("elevations.txt")); }
    ~InstallerSession();

    // Starts the display once; each start() runs the installer (again) with the same folders.
    ::testing::AssertionResult start(const QString& program = QString());
    // Waits for the installer to end; its exit code, or nothing when it still runs at the limit.
    std::optional<int> waitForExit(std::chrono::milliseconds limit);
    bool running() const { return m_process && m_process->state() != QProcess::NotRunning; }
    void kill();
    // Sends SIGTERM, as the system does when it asks a program to end.
    void terminate();
    // Starts one more installer with the same user, folders and display while this one runs, and
    // waits for it to end: its exit code, or nothing when it still runs at the limit.
    std::optional<int> runAnotherAlongside(std::chrono::milliseconds limit);

    // Waits until the installer shows an alert (a second top-level window) and presses Return on it.
    ::testing::AssertionResult waitForAlert(std::chrono::milliseconds limit);
    ::testing::AssertionResult pressReturnOnAlert() { return pressKeysOnAlert(QStringLiteral("Return")); }
    // Presses keys (xdotool's names: "Return", "ctrl+q") with the focus on the alert, or on the
    // installer's own window.
    ::testing::AssertionResult pressKeysOnAlert(const QString& keys);
    ::testing::AssertionResult pressKeysOnWindow(const QString& keys);
    // Waits until no alert is on screen while the installer runs.
    ::testing::AssertionResult waitForNoAlert(std::chrono::milliseconds limit);

    QString temporaryDir() const { return m_dir.filePath(QStringLiteral("tmp")); }
    // The installer's private folder inside the temporary folder: partial file, archive, extraction.
    QString workDir() const {
        return temporaryDir() + QStringLiteral("/kelpa-installer-") + QString::number(m_user.uid);
    }
    QString cachesDir() const { return m_dir.filePath(QStringLiteral("home/.cache")); }
    QString dataDir() const { return m_dir.filePath(QStringLiteral("home/.local/share")); }
    QString launchRecord() const { return m_dir.filePath(QStringLiteral("launched.txt")); }
    QByteArray output() const;  // what the installer printed, all runs

private:
    ::testing::AssertionResult startDisplay();
    QStringList windows() const;
    ::testing::AssertionResult pressKeysOn(const QString& window, const QString& keys);
    QStringList asUser(const QStringList& command) const;
    QProcessEnvironment environment() const;
    QStringList command(const QString& program) const;

    E2eWorld& m_world;
    InstallerUser m_user;
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_display;
    QString m_displayName;
    std::unique_ptr<QProcess> m_process;
    QString m_elevationTool;
    QString m_mainWindow;
};

}  // namespace kelpa::e2e
