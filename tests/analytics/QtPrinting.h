#pragma once

// Readable failure messages for the Qt texts the analytics tests compare. Included before GoogleTest.
#include <QString>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
