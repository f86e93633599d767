#include "PrivateJournal.h"

#include "testing/CoroTest.h"

#include <QFileInfo>

#include <systemd/sd-journal.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>

namespace kelpa::test {
namespace {

constexpr auto daemonPath = "/lib/systemd/systemd-journald";
constexpr auto socketPath = "/run/systemd/journal/socket";

bool enterPrivateMounts() {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return false;
    if (QFileInfo::exists(QStringLiteral("/var/log/journal")) &&
        ::mount("tmpfs", "/var/log/journal", "tmpfs", 0, "mode=0755") != 0)
        return false;
    return true;
}

// Static initialisation runs before main, while the process has a single thread (unshare of the
// mount namespace requires that); every thread and child created later shares the namespace.
const bool privateMounts = enterPrivateMounts();

}  // namespace

PrivateJournal::PrivateJournal() {
    if (!privateMounts) {
        m_unavailable = QStringLiteral("needs root for a private mount namespace");
        return;
    }
    if (!QFileInfo::exists(QLatin1String(daemonPath))) {
        m_unavailable = QStringLiteral("no journal daemon at ") + QLatin1String(daemonPath);
        return;
    }
    m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_daemon.setStandardOutputFile(QProcess::nullDevice());
    m_daemon.start(QLatin1String(daemonPath), {});
    if (!m_daemon.waitForStarted(10000) ||
        !spinUntil([] { return QFileInfo::exists(QLatin1String(socketPath)); }, std::chrono::seconds(10))) {
        m_unavailable = QStringLiteral("the journal daemon did not start");
    }
}

PrivateJournal::~PrivateJournal() {
    if (m_daemon.state() == QProcess::NotRunning) return;
    m_daemon.terminate();
    if (!m_daemon.waitForFinished(10000)) {
        m_daemon.kill();
        m_daemon.waitForFinished(10000);
    }
    ::unlink(socketPath);  // the next fixture waits for a socket of its own daemon
}

std::optional<std::map<std::string, std::string>> PrivateJournal::entryWithMessage(
    const QByteArray& message, std::chrono::milliseconds limit) const {
    const QByteArray match = "MESSAGE=" + message;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Opened afresh each time: the daemon may create its journal file only after the first look.
        sd_journal* journal = nullptr;
        if (sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY) < 0) return std::nullopt;
        sd_journal_add_match(journal, match.constData(), static_cast<size_t>(match.size()));
        sd_journal_seek_head(journal);
        if (sd_journal_next(journal) > 0) {
            std::map<std::string, std::string> fields;
            const void* data = nullptr;
            size_t length = 0;
            SD_JOURNAL_FOREACH_DATA(journal, data, length) {
                const std::string field(static_cast<const char*>(data), length);
                const auto equals = field.find('=');
                if (equals != std::string::npos) fields[field.substr(0, equals)] = field.substr(equals + 1);
            }
            sd_journal_close(journal);
            return fields;
        }
        // Returns as soon as the journal changes, at the latest after a tenth of a second.
        sd_journal_wait(journal, 100000);
        sd_journal_close(journal);
    }
    return std::nullopt;
}

}  // namespace kelpa::test
