#include "Log.h"

#include <systemd/sd-journal.h>

#include <QFileInfo>

#include <cstdio>
#include <mutex>

namespace kelpa {
namespace {

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

LogSink& sink() {
    static LogSink s;
    return s;
}

bool journalAvailable() {
    static const bool available = QFileInfo::exists(QStringLiteral("/run/systemd/journal/socket"));
    return available;
}

}  // namespace

void setLogSinkForTesting(LogSink newSink) {
    std::lock_guard lock(sinkMutex());
    sink() = std::move(newSink);
}

void log(const QString& message, const QString& category) {
    {
        std::lock_guard lock(sinkMutex());
        if (sink()) {
            sink()(message, category);
            return;
        }
    }
    const QByteArray text = message.toUtf8();
    const QByteArray cat = category.toUtf8();
    if (journalAvailable()) {
        // The message is passed as an argument of "%s", so a percent sign in it stays literal.
        sd_journal_send("MESSAGE=%s", text.constData(), "PRIORITY=6", "SYSLOG_IDENTIFIER=kelpa-installer",
                        "SUBSYSTEM=%s", logSubsystem, "CATEGORY=%s", cat.constData(), nullptr);
        return;
    }
    // One write per line so that lines of concurrent callers never interleave.
    const QByteArray line = '[' + cat + "] " + text + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fflush(stdout);
}

}  // namespace kelpa
