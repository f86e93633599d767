// The system's log on Linux: the journal, through libsystemd.
#include "platform/SystemLog.h"

#include "support/Log.h"

#include <QFileInfo>

#include <systemd/sd-journal.h>

namespace kelpa {
namespace {

constexpr auto journalSocket = "/run/systemd/journal/socket";

bool sendToJournal(const QString& message, const QString& category) {
    // Asked on every call: the journal may start or go away while the program runs.
    if (!QFileInfo::exists(QLatin1String(journalSocket))) return false;
    const QByteArray text = message.toUtf8();
    const QByteArray cat = category.toUtf8();
    // The message is passed as an argument of "%s", so a percent sign in it stays literal.
    return sd_journal_send("MESSAGE=%s", text.constData(), "PRIORITY=6", "SYSLOG_IDENTIFIER=kelpa-installer",
                           "SUBSYSTEM=%s", logSubsystem, "CATEGORY=%s", cat.constData(), nullptr) >= 0;
}

}  // namespace

void useSystemLog() {
    setSystemLogWriter(&sendToJournal);
}

}  // namespace kelpa
