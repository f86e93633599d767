#pragma once

#include "flow/DownloadProgress.h"
#include "flow/InstallerError.h"

#include <QMetaType>
#include <QString>

#include <optional>

namespace kelpa {

// Where the installation stands: the value of the flow's observable state.
class InstallState {
public:
    enum class Kind {
        idle,
        initializing,
        checkingSystem,
        checkingNetwork,
        checkingDisk,
        checkingExistingInstall,
        fetchingRelease,
        downloading,
        resuming,
        verifying,
        installing,
        completed,
        failed,
        waitingForNetwork,
    };

    InstallState() = default;  // idle

    static InstallState idle() { return InstallState(Kind::idle); }
    static InstallState initializing() { return InstallState(Kind::initializing); }
    static InstallState checkingSystem() { return InstallState(Kind::checkingSystem); }
    static InstallState checkingNetwork() { return InstallState(Kind::checkingNetwork); }
    static InstallState checkingDisk() { return InstallState(Kind::checkingDisk); }
    static InstallState checkingExistingInstall() { return InstallState(Kind::checkingExistingInstall); }
    // pass: which download of the installation this is, 1 to 3 (a digest mismatch downloads again).
    static InstallState fetchingRelease(int pass = 1);
    static InstallState downloading(DownloadProgress progress, QString version, int pass = 1);
    static InstallState resuming(std::optional<DownloadProgress> progress);
    static InstallState verifying() { return InstallState(Kind::verifying); }
    static InstallState installing() { return InstallState(Kind::installing); }
    static InstallState completed() { return InstallState(Kind::completed); }
    static InstallState failed(InstallerError error);
    static InstallState waitingForNetwork(std::optional<DownloadProgress> progress);

    Kind kind() const { return m_kind; }
    // Payload of downloading (always set), resuming and waitingForNetwork (optional).
    const std::optional<DownloadProgress>& progress() const { return m_progress; }
    // Payload of downloading.
    const QString& version() const { return m_version; }
    // Payload of fetchingRelease and downloading; 1 in every other state.
    int pass() const { return m_pass; }
    // Payload of failed; null in every other state.
    const InstallerError* error() const { return m_error ? &*m_error : nullptr; }

    QString statusText() const;
    // Bar position; not clamped.
    double progressValue() const;

    // Payloads of downloading, resuming and waitingForNetwork are not compared; failed compares its errors.
    friend bool operator==(const InstallState& a, const InstallState& b);

private:
    explicit InstallState(Kind kind) : m_kind(kind) {}

    Kind m_kind = Kind::idle;
    std::optional<DownloadProgress> m_progress;
    QString m_version;
    int m_pass = 1;
    std::optional<InstallerError> m_error;
};

// The state's name as the code spells it ("checkingDisk"), for diagnostics and test output.
const char* kindName(InstallState::Kind kind);

}  // namespace kelpa

Q_DECLARE_METATYPE(kelpa::InstallState)
