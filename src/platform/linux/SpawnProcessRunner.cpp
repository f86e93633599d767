#include "platform/ProcessRunner.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kelpa {
namespace {

// The locale every child of the runner gets: file names in archives are UTF-8, and an extraction
// tool reading them in another locale refuses them.
constexpr const char* childLocale = "LC_ALL=C.UTF-8";

// An argument vector as the system takes it; the bytes live as long as this object.
class ArgumentVector {
public:
    ArgumentVector(const QString& program, const QStringList& arguments) {
        m_storage.reserve(static_cast<size_t>(arguments.size()) + 1);
        m_storage.push_back(QFile::encodeName(program));
        for (const auto& argument : arguments) m_storage.push_back(QFile::encodeName(argument));
        for (auto& bytes : m_storage) m_pointers.push_back(bytes.data());
        m_pointers.push_back(nullptr);
    }
    const char* program() const { return m_storage.front().constData(); }
    char* const* argv() { return m_pointers.data(); }

private:
    std::vector<QByteArray> m_storage;
    std::vector<char*> m_pointers;
};

// This process's environment with childLocale in place of its LC_ALL, which overrides LANG and
// every other LC_ variable.
std::vector<char*> environmentWithUtf8Locale() {
    std::vector<char*> result;
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "LC_ALL=", 7) != 0) result.push_back(*entry);
    }
    result.push_back(const_cast<char*>(childLocale));
    result.push_back(nullptr);
    return result;
}

// posix_spawn(3) and waitpid(2): the start failure carries the system's own errno, and the wait needs
// no event loop, so it works on any pool thread. The child gets standard input, output and error and
// no other descriptor of this process.
class SpawnProcessRunner final : public ProcessRunner {
public:
    Result<int> run(const QString& program, const QStringList& arguments, const ReadOnlyFile* standardInput) override {
        ArgumentVector argv(program, arguments);
        std::vector<char*> environment = environmentWithUtf8Locale();
        // The duplicate on descriptor 0 loses close-on-exec; the original keeps it. Every other
        // descriptor above standard error is closed in the child.
        posix_spawn_file_actions_t actions;
        if (const int error = posix_spawn_file_actions_init(&actions)) return failure(posixError(error, program));
        int spawnError = standardInput ? posix_spawn_file_actions_adddup2(&actions, standardInput->descriptor(), 0) : 0;
        if (spawnError == 0) spawnError = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        pid_t pid = 0;
        if (spawnError == 0)
            spawnError = posix_spawn(&pid, argv.program(), &actions, nullptr, argv.argv(), environment.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawnError != 0) return failure(posixError(spawnError, program));

        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return failure(posixError(errno, program));
        }
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return WEXITSTATUS(status);
    }
};

// Closes every descriptor from 3 on except `keep`, below `limit` when the system has no close_range.
// Only system calls: it runs between fork and exec of a process with other threads.
void closeDescriptorsAbove2(int keep, int limit) {
    const auto kept = static_cast<unsigned>(keep);
    const bool ranged = (kept <= 3 || ::syscall(SYS_close_range, 3U, kept - 1, 0U) == 0) &&
                        ::syscall(SYS_close_range, kept + 1, ~0U, 0U) == 0;
    if (ranged) return;
    for (int fd = 3; fd < limit; ++fd) {
        if (fd != keep) ::close(fd);
    }
}

// The highest descriptor number plus one that this process may hold.
int descriptorLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

// Starts the program as a grandchild in a session of its own (not a child of this process, which
// never waits for it), in the working directory, with the environment of this process and no
// descriptor above standard error. The intermediate child reports a failed start through a pipe
// that closes on exec.
class DetachedLauncher final : public ApplicationLauncher {
public:
    bool launchDetached(const QString& program, const QString& workingDirectory) override {
        ArgumentVector argv(program, {});
        const QByteArray directory = QFile::encodeName(workingDirectory);
        const int limit = descriptorLimit();
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return false;
        const pid_t child = ::fork();
        if (child < 0) {
            ::close(report[0]);
            ::close(report[1]);
            return false;
        }
        if (child == 0) {
            // Only async-signal-safe calls from here on.
            ::setsid();
            const pid_t grandchild = ::fork();
            int error = errno;
            if (grandchild > 0) ::_exit(0);
            if (grandchild == 0) {
                closeDescriptorsAbove2(report[1], limit);
                error = 0;
            }
            if (error == 0 && !directory.isEmpty() && ::chdir(directory.constData()) != 0) error = errno;
            if (error == 0) {
                ::execve(argv.program(), argv.argv(), environ);
                error = errno;
            }
            [[maybe_unused]] const ssize_t written = ::write(report[1], &error, sizeof error);
            ::_exit(127);
        }
        ::close(report[1]);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        int error = 0;
        ssize_t n;
        while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
        }
        ::close(report[0]);
        // Nothing read: the exec succeeded and closed the pipe.
        return n == 0;
    }
};

// pkexec(1) asks the session's authentication agent for the rights and then runs the vector itself.
// Its own failures are the exit statuses 126 (refused or dismissed) and 127 (no authority, not
// authorised); any other non-zero status is the command's.
class PkexecCommandRunner final : public ElevatedCommandRunner {
public:
    PkexecCommandRunner(QString tool, std::shared_ptr<ProcessRunner> runner)
        : m_tool(std::move(tool)), m_runner(std::move(runner)) {}

    Result<void> run(const QStringList& command) override {
        auto status = m_runner->run(m_tool, command);
        if (!status) return failure(status.error());
        if (*status != 0) {
            return failure(keyedError(QStringLiteral("Elevation"), *status, "stub_elevated_command_failed",
                                      QString::number(*status)));
        }
        return {};
    }

private:
    QString m_tool;
    std::shared_ptr<ProcessRunner> m_runner;
};

}  // namespace

std::shared_ptr<ProcessRunner> systemProcessRunner() {
    return std::make_shared<SpawnProcessRunner>();
}
std::shared_ptr<ApplicationLauncher> systemApplicationLauncher() {
    return std::make_shared<DetachedLauncher>();
}
std::shared_ptr<ElevatedCommandRunner> systemElevatedCommandRunner(std::shared_ptr<ProcessRunner> runner) {
    return elevatedCommandRunner(QStringLiteral("/usr/bin/pkexec"), std::move(runner));
}
std::shared_ptr<ElevatedCommandRunner> elevatedCommandRunner(QString tool, std::shared_ptr<ProcessRunner> runner) {
    return std::make_shared<PkexecCommandRunner>(std::move(tool), std::move(runner));
}

}  // namespace kelpa
