#pragma once

#include <QByteArray>

namespace kelpa::test {

// An XML property list document around the given body, as the tests' fixtures write them.
inline QByteArray plist(const char* body) {
    return QByteArray(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">)") +
           body + "</plist>\n";
}

}  // namespace kelpa::test
