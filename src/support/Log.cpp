#include "Log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace kelpa {
namespace {

// Set while a test sink is installed. log() reads only this flag on its way to the system log, so
// the system-log path takes no lock; the sink's own path is serialised, which keeps test sinks simple.
std::atomic<bool> sinkInstalled{false};

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

LogSink& sink() {
    static LogSink s;
    return s;
}

// The system's log, once the platform layer has set it; none until then.
std::atomic<SystemLogWriter> systemLog{nullptr};

// Text for one line of a terminal or a file read line by line: control characters (C0, DEL, C1 and
// the Unicode line and paragraph separators) are written as escapes, so text from outside can
// neither end the line nor start a terminal sequence; a backslash is doubled, so an escape that
// was already in the text cannot pass for one made here.
QByteArray oneLine(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\\') {
            out += QStringLiteral("\\\\");
        } else if (u == u'\n') {
            out += QStringLiteral("\\n");
        } else if (u == u'\r') {
            out += QStringLiteral("\\r");
        } else if (u == u'\t') {
            out += QStringLiteral("\\t");
        } else if (u < 0x20 || u == 0x7f) {
            out += QStringLiteral("\\x") + QString::number(u, 16).rightJustified(2, u'0');
        } else if ((u >= 0x80 && u < 0xa0) || u == 0x2028 || u == 0x2029) {
            out += QStringLiteral("\\u") + QString::number(u, 16).rightJustified(4, u'0');
        } else {
            out += c;
        }
    }
    return out.toUtf8();
}

}  // namespace

void setSystemLogWriter(SystemLogWriter writer) {
    systemLog.store(writer, std::memory_order_release);
}

void setLogSinkForTesting(LogSink newSink) {
    std::lock_guard lock(sinkMutex());
    sink() = std::move(newSink);
    sinkInstalled.store(static_cast<bool>(sink()), std::memory_order_release);
}

void log(const QString& message, const QString& category) {
    if (sinkInstalled.load(std::memory_order_acquire)) {
        std::lock_guard lock(sinkMutex());
        if (sink()) {
            sink()(message, category);
            return;
        }
    }
    if (const SystemLogWriter writer = systemLog.load(std::memory_order_acquire); writer && writer(message, category))
        return;
    // One write per line so that lines of concurrent callers never interleave. The system's log
    // keeps fields apart by itself; here the line is all there is.
    const QByteArray line = '[' + oneLine(category) + "] " + oneLine(message) + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fflush(stdout);
}

}  // namespace kelpa
