#pragma once

#include <QString>

#include <functional>

namespace kelpa {

// Writes one info-level line under the subsystem "com.kelpa.installer" with the given category: to
// the system's log when the program has set one (setSystemLogWriter) and it takes the line, else
// "[category] message" and a line end to standard output. The message is written literally (never used as a format);
// on standard output its control characters are escaped ("\n", "\x1b", a backslash doubled), so a
// message is always exactly one line and carries no terminal sequence.
// Callable from any thread; takes no lock of its own.
void log(const QString& message, const QString& category);

inline constexpr auto logSubsystem = "com.kelpa.installer";

// Sends one line to the system's log, with logSubsystem and the category; false when the system's
// log did not take it. Any thread, without a lock of its own.
using SystemLogWriter = bool (*)(const QString& message, const QString& category);
// Set once, at start, by the platform layer (platform/SystemLog.h); null: standard output only.
void setSystemLogWriter(SystemLogWriter writer);

// Test hook: while set, every line goes to the sink (message, category) instead of the system log.
using LogSink = std::function<void(const QString& message, const QString& category)>;
void setLogSinkForTesting(LogSink sink);

}  // namespace kelpa
