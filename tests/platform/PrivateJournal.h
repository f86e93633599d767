#pragma once

// A journal of the test's own: the executable enters a private mount namespace before main (root
// only), with empty file systems over /run and /var/log/journal, and a fixture starts the system's
// journal daemon there. Lines the process sends to the journal socket land in that private journal,
// never in the machine's.
#include <QByteArray>
#include <QProcess>
#include <QString>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace kelpa::test {

class PrivateJournal {
public:
    // Starts the daemon and waits for its socket; see unavailableReason().
    PrivateJournal();
    // Stops the daemon.
    ~PrivateJournal();
    PrivateJournal(const PrivateJournal&) = delete;
    PrivateJournal& operator=(const PrivateJournal&) = delete;

    // Empty when the journal runs; otherwise why not, for GTEST_SKIP.
    QString unavailableReason() const { return m_unavailable; }

    // The fields of the entry whose MESSAGE is exactly message, waiting for it up to limit.
    std::optional<std::map<std::string, std::string>> entryWithMessage(const QByteArray& message,
                                                                       std::chrono::milliseconds limit) const;

private:
    QProcess m_daemon;
    QString m_unavailable;
};

}  // namespace kelpa::test
