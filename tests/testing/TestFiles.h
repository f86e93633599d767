#pragma once

// Small real files for tests of what the program does with the files of a folder.
#include <QByteArray>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelpa::test {

// Creates or replaces the file with the content.
inline void touch(const QString& path, const QByteArray& content = "x") {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
}

// Makes a folder (mode 0700) as another user, in a child process that takes that user's ids first;
// only system calls run in the child. Needs root. Whether the folder was made.
inline bool makeFolderAs(uid_t user, const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (setgid(user) != 0 || setuid(user) != 0) _exit(2);
        _exit(mkdir(native.constData(), 0700) == 0 ? 0 : 1);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kelpa::test
