// The machine facts: version texts, the processor answer for kernel machine names, this machine.
#include "platform/MachineFacts.h"
#include "platform/ProcessRunner.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kelpa {
namespace {

TEST(SystemVersionText, ReadsTheLeadingNumbers) {
    // Each number ends at the first character that isn't a digit: "0-18-amd64" counts as 0 and the
    // 18 is dropped.
    EXPECT_EQ(parseSystemVersion(QStringLiteral("6.1.0-18-amd64")), (SystemVersion{6, 1, 0}));
    EXPECT_EQ(parseSystemVersion(QStringLiteral("5.4.290-generic")), (SystemVersion{5, 4, 290}));
    // Numbers that are left out count as 0, but a text that doesn't start with a number gives no
    // version at all.
    EXPECT_EQ(parseSystemVersion(QStringLiteral("5.15")), (SystemVersion{5, 15, 0}));
    EXPECT_EQ(parseSystemVersion(QStringLiteral("6")), (SystemVersion{6, 0, 0}));
    EXPECT_EQ(parseSystemVersion(QStringLiteral("12.0.1")), (SystemVersion{12, 0, 1}));
    EXPECT_EQ(parseSystemVersion(QStringLiteral("linux")), std::nullopt);
    EXPECT_EQ(parseSystemVersion(QString()), std::nullopt);
}

TEST(SystemVersionOrder, ComparesNumberByNumber) {
    const SystemVersion minimum = minimumSystemVersion();
    EXPECT_EQ(minimum, (SystemVersion{5, 4, 0}));
    EXPECT_TRUE((SystemVersion{5, 4, 0}) >= minimum);
    // 10 is greater than 4 as a number, though "5.10" sorts before "5.4" as text.
    EXPECT_TRUE((SystemVersion{5, 10, 0}) >= minimum);
    // The second number decides here, 3 against 4, so the 99 after it has no weight.
    EXPECT_FALSE((SystemVersion{5, 3, 99}) >= minimum);
    EXPECT_FALSE((SystemVersion{4, 19, 0}) >= minimum);
    // The macOS figures the flow decides on with the same order.
    EXPECT_FALSE((SystemVersion{11, 7, 10}) >= (SystemVersion{12, 0, 0}));
    EXPECT_TRUE((SystemVersion{12, 0, 0}) >= (SystemVersion{12, 0, 0}));
}

TEST(ProcessorAnswer, IsOneForTheBuiltMachinesAndAbsentOtherwise) {
    const QStringList built{QStringLiteral("x86_64"), QStringLiteral("aarch64")};
    EXPECT_EQ(processorCapabilityForMachine(QStringLiteral("x86_64"), built), 1);
    EXPECT_EQ(processorCapabilityForMachine(QStringLiteral("aarch64"), built), 1);
    // The match is exact, including case, and an unknown machine gives no value rather than 0.
    for (const char* other : {"i686", "armv7l", "riscv64", "ppc64le", "X86_64", ""}) {
        EXPECT_EQ(processorCapabilityForMachine(QLatin1String(other), built), std::nullopt) << other;
    }
}

// Gives an empty string when uname can't be started. The version test then fails, because value()
// throws on the missing version.
QString unameOutput(const char* option) {
    QProcess uname;
    uname.start(QStringLiteral("uname"), {QLatin1String(option)});
    uname.waitForFinished();
    return QString::fromLatin1(uname.readAllStandardOutput()).trimmed();
}

TEST(ThisMachine, AnswersFromTheKernel) {
    const auto facts = systemMachineFacts();
    EXPECT_EQ(facts->systemVersion(), parseSystemVersion(unameOutput("-r")).value());
    const QString machine = unameOutput("-m");
    // Repeats the two machine names by hand, so the test also holds on a machine of another kind,
    // where the answer must be absent.
    const bool built = machine == QLatin1String("x86_64") || machine == QLatin1String("aarch64");
    EXPECT_EQ(facts->processorCapability(), built ? std::optional<qint32>(1) : std::nullopt);
}

// In the argument case below, sh takes the first word after the script as $0. Only the two
// odd-looking words are counted, so $# is 2; a shell in between would have split or expanded them.
TEST(ProcessRunnerTest, GivesTheExitStatusTheSignalAndTheStartError) {
    const auto runner = systemProcessRunner();
    EXPECT_EQ(runner->run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 7")}).value(), 7);
    // $$ is the shell's own process id, so the shell dies from the signal instead of exiting.
    // SIGTERM is 15, which is reported as 143, the way shells do it.
    EXPECT_EQ(runner->run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("kill -TERM $$")}).value(),
              128 + 15);
    // Arguments arrive one by one, untouched by any shell.
    EXPECT_EQ(
        runner
            ->run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit $#"), QStringLiteral("sh"),
                                              QStringLiteral("a b;'"), QStringLiteral("$(x) \"c\"")})
            .value(),
        2);
    // A program that can't be started is an error, not an exit status, so callers can tell it from
    // a program that ran and failed.
    const auto missing = runner->run(QStringLiteral("/no/such/program"), {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error()->domain(), QStringLiteral("POSIX"));
    EXPECT_EQ(missing.error()->code(), ENOENT);
}

// A file given as standard input is read from where its position stands; the child gets no other
// copy of the descriptor, and the caller's stays open.
TEST(ProcessRunnerTest, GivesAnOpenFileAsStandardInput) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/input");
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("skip\nhello\n");
    out.close();
    auto input = ReadOnlyFile::open(path);
    ASSERT_TRUE(input);
    char skipped[5];
    // Takes "skip" and its line end, 5 bytes, which leaves the position at "hello". The buffer has
    // no terminating zero and is not used as text.
    ASSERT_EQ(*input->read(skipped, 5), 5);
    const auto runner = systemProcessRunner();
    // The script exits with 0 only if the next line is "hello" and the caller's descriptor number
    // is not open in the child.
    const QString check =
        QStringLiteral("read line && [ \"$line\" = hello ] && [ ! -e /proc/self/fd/%1 ]").arg(input->descriptor());
    EXPECT_EQ(runner->run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), check}, &*input).value(), 0);
    EXPECT_TRUE(input->identity().ok());
    // Both runs share one file position, so nothing is left and read returns 1. With a position of
    // its own, the child would read "hello" again and exit with 0.
    EXPECT_EQ(
        runner->run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("read line")}, &*input).value(), 1)
        << "the child read to the end of the shared position";
}

TEST(ElevatedCommandRunnerTest, FailsWhenTheToolIsMissingOrTheCommandFails) {
    const auto runner = systemProcessRunner();
    // env takes the command as its arguments the way the elevation tool does.
    EXPECT_TRUE(elevatedCommandRunner(QStringLiteral("/usr/bin/env"), runner)->run({QStringLiteral("/bin/true")}).ok());
    // env passes on the exit status of the command it runs, so the 1 from false has to come back
    // as a failure.
    EXPECT_FALSE(
        elevatedCommandRunner(QStringLiteral("/usr/bin/env"), runner)->run({QStringLiteral("/bin/false")}).ok());
    // Here the tool itself can't be started, and that must not count as success although the
    // command would have succeeded.
    EXPECT_FALSE(
        elevatedCommandRunner(QStringLiteral("/no/such/pkexec"), runner)->run({QStringLiteral("/bin/true")}).ok());
}

}  // namespace
}  // namespace kelpa
