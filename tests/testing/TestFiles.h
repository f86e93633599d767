#pragma once

// Small real files for tests of what the program does with the files of a folder.
#include <QByteArray>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

namespace kelpa::test {

// Creates or replaces the file with the content.
inline void touch(const QString& path, const QByteArray& content = "x") {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
}

}  // namespace kelpa::test
