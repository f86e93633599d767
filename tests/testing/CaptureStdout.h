#pragma once

// Reads back what the process writes to its standard output, for tests of console logging.
#include <QByteArray>
#include <QTemporaryFile>

#include <cstdio>

#include <unistd.h>

namespace kelpa::test {

// Everything the process writes to standard output while `write` runs.
template <typename Write>
QByteArray captureStdout(Write write) {
    QTemporaryFile file;
    if (!file.open()) return {};
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(file.handle(), STDOUT_FILENO);
    write();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    file.seek(0);
    return file.readAll();
}

}  // namespace kelpa::test
