#include "platform/ProcessRunner.h"

#include <QFile>
#include <QProcess>

#include <cerrno>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace kelpa {
namespace {

// posix_spawn(3) and waitpid(2): the start failure carries the system's own errno, and the wait needs
// no event loop, so it works on any pool thread.
class SpawnProcessRunner final : public ProcessRunner {
public:
    Result<int> run(const QString& program, const QStringList& arguments, const ReadOnlyFile* standardInput) override {
        std::vector<QByteArray> storage;
        storage.reserve(static_cast<size_t>(arguments.size()) + 1);
        storage.push_back(QFile::encodeName(program));
        for (const auto& argument : arguments) storage.push_back(QFile::encodeName(argument));
        std::vector<char*> argv;
        for (auto& bytes : storage) argv.push_back(bytes.data());
        argv.push_back(nullptr);

        // The duplicate on descriptor 0 loses close-on-exec; the original keeps it.
        posix_spawn_file_actions_t actions;
        if (const int error = posix_spawn_file_actions_init(&actions)) return failure(posixError(error, program));
        int spawnError = standardInput ? posix_spawn_file_actions_adddup2(&actions, standardInput->descriptor(), 0) : 0;
        pid_t pid = 0;
        if (spawnError == 0) {
            spawnError = posix_spawn(&pid, storage.front().constData(), &actions, nullptr, argv.data(), environ);
        }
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

class DetachedLauncher final : public ApplicationLauncher {
public:
    bool launchDetached(const QString& program, const QString& workingDirectory) override {
        return QProcess::startDetached(program, {}, workingDirectory);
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

std::shared_ptr<ProcessRunner> systemProcessRunner() { return std::make_shared<SpawnProcessRunner>(); }
std::shared_ptr<ApplicationLauncher> systemApplicationLauncher() { return std::make_shared<DetachedLauncher>(); }
std::shared_ptr<ElevatedCommandRunner> systemElevatedCommandRunner(std::shared_ptr<ProcessRunner> runner) {
    return elevatedCommandRunner(QStringLiteral("/usr/bin/pkexec"), std::move(runner));
}
std::shared_ptr<ElevatedCommandRunner> elevatedCommandRunner(QString tool, std::shared_ptr<ProcessRunner> runner) {
    return std::make_shared<PkexecCommandRunner>(std::move(tool), std::move(runner));
}

}  // namespace kelpa
