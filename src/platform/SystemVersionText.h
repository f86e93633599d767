#pragma once

#include <QString>

namespace kelpa {

// The operating system's human-readable version text, read anew on every call; the numbers the machine
// check compares are MachineFacts::systemVersion(). On Linux: the distribution's pretty name and the
// kernel release, "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-18-amd64)". Any thread.
QString systemVersionText();

}  // namespace kelpa
