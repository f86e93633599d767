/*
 * Builds the values that say where an installation stands and derives the status line and the bar
 * position from them. Each factory here fixes the kind first and then fills in the payload that
 * belongs to it. The readers below switch on the kind and touch a payload only in the cases whose
 * factory set it, so a new kind needs both its factory and its cases here.
 */
#include "InstallState.h"

#include "support/Text.h"

namespace kelpa {

InstallState InstallState::fetchingRelease(int pass) {
    InstallState state(Kind::fetchingRelease);
    state.m_pass = pass;
    return state;
}

InstallState InstallState::downloading(DownloadProgress progress, QString version, int pass) {
    InstallState state(Kind::downloading);
    state.m_progress = progress;
    state.m_version = std::move(version);
    state.m_pass = pass;
    return state;
}

InstallState InstallState::resuming(std::optional<DownloadProgress> progress) {
    InstallState state(Kind::resuming);
    state.m_progress = progress;
    return state;
}

// The constructor that takes a kind is private and no other factory uses Kind::failed, so m_error
// is set whenever the kind is failed. statusText() and operator== dereference it unchecked on that
// ground.
InstallState InstallState::failed(InstallerError error) {
    InstallState state(Kind::failed);
    state.m_error = std::move(error);
    return state;
}

InstallState InstallState::waitingForNetwork(std::optional<DownloadProgress> progress) {
    InstallState state(Kind::waitingForNetwork);
    state.m_progress = progress;
    return state;
}

QString InstallState::statusText() const {
    switch (m_kind) {
    case Kind::idle:
    case Kind::initializing:
    case Kind::checkingSystem:
    case Kind::checkingNetwork:
    case Kind::checkingDisk:
    case Kind::checkingExistingInstall:
    case Kind::fetchingRelease: return localized("stub_splash_title");
    case Kind::downloading: return localizedFormat("stub_downloading", m_version);
    case Kind::resuming: return localized("stub_resuming");
    case Kind::waitingForNetwork: return localized("stub_waiting_network");
    case Kind::verifying: return localized("stub_verifying");
    case Kind::installing: return localized("stub_installing");
    case Kind::completed: return localized("stub_completed");
    case Kind::failed: return m_error->message();
    }
    // The switch has no default, so a compiler can warn about a kind without a text; this line
    // serves only values outside the enumeration.
    return {};
}

namespace {
// The download takes almost all of an installation's time: its digest is taken while it is written,
// so verifying is a comparison, and the copy takes about a second. Its share of the bar is its
// share of the time.
constexpr double downloadShare = 0.95;

// Gives 0 without a report or with an unknown total, which also avoids dividing by zero. The casts
// keep the division from being done in integers: 50 of 200 bytes gives 0.25 * 0.95 = 0.2375.
double fraction(const std::optional<DownloadProgress>& progress) {
    if (!progress || progress->totalBytes <= 0) return 0;
    return static_cast<double>(progress->bytesWritten) / static_cast<double>(progress->totalBytes) * downloadShare;
}
}  // namespace

double InstallState::progressValue() const {
    switch (m_kind) {
    case Kind::downloading:
    case Kind::resuming: return fraction(m_progress);
    // Equals what a complete download reaches, so the bar does not jump when verifying begins.
    case Kind::verifying: return downloadShare;
    case Kind::installing: return 0.96;
    case Kind::completed: return 1.0;
    default: return 0;
    }
}

bool operator==(const InstallState& a, const InstallState& b) {
    if (a.m_kind != b.m_kind) return false;
    // Equal kinds mean both sides hold an error here, so neither dereference can hit an empty
    // optional.
    if (a.m_kind == InstallState::Kind::failed) return *a.m_error == *b.m_error;
    return true;
}

const char* kindName(InstallState::Kind kind) {
    using K = InstallState::Kind;
    switch (kind) {
    case K::idle: return "idle";
    case K::initializing: return "initializing";
    case K::checkingSystem: return "checkingSystem";
    case K::checkingNetwork: return "checkingNetwork";
    case K::checkingDisk: return "checkingDisk";
    case K::checkingExistingInstall: return "checkingExistingInstall";
    case K::fetchingRelease: return "fetchingRelease";
    case K::downloading: return "downloading";
    case K::resuming: return "resuming";
    case K::verifying: return "verifying";
    case K::installing: return "installing";
    case K::completed: return "completed";
    case K::failed: return "failed";
    case K::waitingForNetwork: return "waitingForNetwork";
    }
    return "?";
}

}  // namespace kelpa
