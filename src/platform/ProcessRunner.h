#pragma once

#include "platform/ReadOnlyFile.h"
#include "support/Result.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace kelpa {

// Runs a program as a child process with an argument vector (no shell) and waits for it to exit.
// The child inherits standard output and error, and standard input unless it is given a file to
// read there, and no other descriptor. Its environment is this process's with the locale set to
// C.UTF-8 (LC_ALL), so names in UTF-8 are read as such whatever the installer's own locale. Blocks
// the calling thread; any thread.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // The exit status, or 128 + the signal number when a signal ended the child. Fails with the
    // system's error when the program cannot be started. A given input file is the child's standard
    // input, read from where its position stands; the child shares that position.
    virtual Result<int> run(const QString& program, const QStringList& arguments,
                            const ReadOnlyFile* standardInput = nullptr) = 0;
};

std::shared_ptr<ProcessRunner> systemProcessRunner();

// Starts a program and does not wait for it: the child is not tied to this process and outlives it.
// It gets this process's environment and standard descriptors, and no other descriptor.
class ApplicationLauncher {
public:
    virtual ~ApplicationLauncher() = default;
    // Whether the program could be started. Any thread.
    virtual bool launchDetached(const QString& program, const QString& workingDirectory) = 0;
};

std::shared_ptr<ApplicationLauncher> systemApplicationLauncher();

// Runs an argument vector with administrator rights, asking the user for them. Blocks, including the
// time the user spends on the prompt; any thread but the main one.
class ElevatedCommandRunner {
public:
    virtual ~ElevatedCommandRunner() = default;
    // Fails when the rights are refused or cannot be asked for, or when the command fails.
    virtual Result<void> run(const QStringList& command) = 0;
};

// The system's elevation tool (on Linux "/usr/bin/pkexec") started through the given runner.
std::shared_ptr<ElevatedCommandRunner> systemElevatedCommandRunner(
    std::shared_ptr<ProcessRunner> runner = systemProcessRunner());
// The same with another elevation tool taking the same arguments.
std::shared_ptr<ElevatedCommandRunner> elevatedCommandRunner(QString tool, std::shared_ptr<ProcessRunner> runner);

}  // namespace kelpa
