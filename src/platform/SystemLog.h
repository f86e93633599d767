#pragma once

namespace kelpa {

// Sends the lines of log() (support/Log.h) to the system's log while one runs, with the subsystem
// and the category as fields of their own; to standard output otherwise. Call once, early in main().
void useSystemLog();

}  // namespace kelpa
