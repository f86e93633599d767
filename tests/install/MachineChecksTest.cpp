// The processor and free-space checks: the decision rules on given facts (macOS's and Linux's), and
// the real facilities of this machine.
#include "InstallFixture.h"
#include "testing/CoroTest.h"

#include "flow/InstallerError.h"
#include "install/InstallerService.h"
#include "platform/MachineFacts.h"

#include <QMutex>
#include <QProcess>
#include <QThread>

namespace kelpa::test {
namespace {

class GivenMachine final : public MachineFacts {
public:
    explicit GivenMachine(std::optional<qint32> capability) : m_capability(capability) {}
    std::optional<qint32> processorCapability() const override { return m_capability; }
    SystemVersion systemVersion() const override { return {}; }

private:
    std::optional<qint32> m_capability;
};

// Replaces the machine facts alone and leaves the other dependencies at their defaults, so the
// same helper serves both a GivenMachine and the real systemMachineFacts().
InstallerService serviceOn(std::shared_ptr<MachineFacts> machine) {
    InstallerDependencies dependencies;
    dependencies.machine = std::move(machine);
    return InstallerService(dependencies);
}

struct ChipCase {
    const char* name;
    // Empty means the machine gave no answer, which is a different input from an answered 0; both
    // are refused.
    std::optional<qint32> capability;
    bool passes;
};

class ChipRule : public ::testing::TestWithParam<ChipCase> {};

// Compares the whole outcome text, so a refusal for any other reason fails too. The values 2 and
// -1 are among the cases because a check for "not zero" or "at least 1" would let one or both of
// them through.
TEST_P(ChipRule, OnlyExactlyOnePasses) {
    auto service = serviceOn(std::make_shared<GivenMachine>(GetParam().capability));
    EXPECT_EQ(describe(service.checkChipSupport()), GetParam().passes ? "ok" : "unsupportedChip");
}

// The macOS answers of "hw.optional.arm64" (absent on Intel, 0 or 1), other values, and what the
// Linux facility answers for the machine names the kernel reports.
INSTANTIATE_TEST_SUITE_P(
    Facts, ChipRule,
    ::testing::Values(ChipCase{"MacIntelSettingAbsent", std::nullopt, false}, ChipCase{"MacSettingZero", 0, false},
                      ChipCase{"MacArm", 1, true}, ChipCase{"Two", 2, false}, ChipCase{"MinusOne", -1, false},
                      ChipCase{"LinuxX86_64",
                               processorCapabilityForMachine(QStringLiteral("x86_64"),
                                                             {QStringLiteral("x86_64"), QStringLiteral("aarch64")}),
                               true},
                      ChipCase{"LinuxAarch64",
                               processorCapabilityForMachine(QStringLiteral("aarch64"),
                                                             {QStringLiteral("x86_64"), QStringLiteral("aarch64")}),
                               true},
                      ChipCase{"Linux32BitArm",
                               processorCapabilityForMachine(QStringLiteral("armv7l"),
                                                             {QStringLiteral("x86_64"), QStringLiteral("aarch64")}),
                               false},
                      ChipCase{"LinuxI686",
                               processorCapabilityForMachine(QStringLiteral("i686"),
                                                             {QStringLiteral("x86_64"), QStringLiteral("aarch64")}),
                               false},
                      ChipCase{"LinuxRiscV",
                               processorCapabilityForMachine(QStringLiteral("riscv64"),
                                                             {QStringLiteral("x86_64"), QStringLiteral("aarch64")}),
                               false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Takes the machine name from the uname program, apart from the facility under test, and derives
// the expected outcome from it. The test therefore holds on an unsupported processor as well,
// where it expects the refusal.
TEST(ChipCheck, ThisMachinePassesWhenItsProcessorIsOneTheProductIsBuiltFor) {
    QProcess uname;
    uname.start(QStringLiteral("uname"), {QStringLiteral("-m")});
    // Also false when uname could not be started, so an empty name is never taken for an
    // unsupported machine.
    ASSERT_TRUE(uname.waitForFinished());
    const QString machine = QString::fromLatin1(uname.readAllStandardOutput()).trimmed();
    const bool supported = machine == QLatin1String("x86_64") || machine == QLatin1String("aarch64");
    EXPECT_EQ(describe(serviceOn(systemMachineFacts()).checkChipSupport()), supported ? "ok" : "unsupportedChip");
}

// Free space per folder, as given; notes which folders were asked about and on which thread.
class GivenSpace final : public FileSystemSpace {
public:
    // Keyed by the exact path text and filled before the check starts.
    QMap<QString, Result<FileSystemAttributes>> answers;
    // Notes the call before answering, so failed queries are recorded as well. A folder without an
    // entry gives ENOENT, which makes a check that measures an unexpected folder fail instead of
    // passing unnoticed.
    Result<FileSystemAttributes> attributesOfFileSystem(const QString& path) const override {
        QMutexLocker lock(&m_mutex);
        m_asked << path;
        m_threads << QThread::currentThread();
        return answers.value(path, failure(posixError(ENOENT, path)));
    }
    QStringList asked() const {
        QMutexLocker lock(&m_mutex);
        return m_asked;
    }
    QList<QThread*> threads() const {
        QMutexLocker lock(&m_mutex);
        return m_threads;
    }

private:
    // Mutable because the query is const in the interface yet has to record its calls.
    mutable QMutex m_mutex;
    mutable QStringList m_asked;
    mutable QList<QThread*> m_threads;
};

// The private folder and the applications folder of the checks below, both existing folders.
const QString workFolder = QStringLiteral("/tmp");
// Has to exist on the machine: a missing folder is measured at its nearest parent, whose path
// would have no entry in the answers.
const QString applicationsFolder = QStringLiteral("/usr");

Result<void> checkSpace(std::shared_ptr<FileSystemSpace> space, qint64 required) {
    InstallerDependencies dependencies;
    dependencies.fileSystemSpace = std::move(space);
    dependencies.temporaryDirectory = workFolder;
    dependencies.applicationsDirectory = applicationsFolder;
    InstallerService service(dependencies);
    auto result = runFor(service.checkDiskSpace(required));
    // The outer result is empty when runFor got no outcome from the check. It becomes ETIMEDOUT,
    // so callers handle a single Result and a check that hangs shows up as a failure.
    if (!result) return failure(posixError(ETIMEDOUT));
    return *result;
}

struct SpaceCase {
    const char* name;
    // Empty when the file system reports no figure.
    std::optional<qint64> free;
    qint64 required;
    // The number after the colon is the free space found, not the space required.
    std::string expected;
};

class SpaceRule : public ::testing::TestWithParam<SpaceCase> {};

// Each rule holds for the private folder and for the applications folder alike.
TEST_P(SpaceRule, DecidesWhereTheFilesLand) {
    for (const QString& tight : {workFolder, applicationsFolder}) {
        SCOPED_TRACE(tight.toStdString());
        auto space = std::make_shared<GivenSpace>();
        // The folder not under test gets 1 TiB (1 << 40 bytes), far above any requirement here, so
        // only the tight one can decide the outcome.
        for (const QString& folder : {workFolder, applicationsFolder})
            space->answers.insert(folder, FileSystemAttributes{folder == tight ? GetParam().free : 1LL << 40});
        const Result<void> result = checkSpace(space, GetParam().required);
        EXPECT_EQ(describe(result), GetParam().expected);
        if (!result) {
            // The alert says what was needed where.
            const InstallerError* error = asInstallerError(result.error());
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->required(), GetParam().required);
            EXPECT_EQ(error->folder(), tight);
        }
        // The private folder is asked about first even when the applications folder is the tight
        // one.
        EXPECT_EQ(space->asked().first(), workFolder);
        for (QThread* thread : space->threads())
            EXPECT_NE(thread, QThread::currentThread()) << "the query runs off the main thread";
    }
}

// A folder made only when first used is measured where it will be made.
TEST(SpaceCheck, AFolderNotYetMadeIsMeasuredAtItsNearestParent) {
    auto space = std::make_shared<GivenSpace>();
    space->answers.insert(QStringLiteral("/tmp"), FileSystemAttributes{1LL << 40});
    space->answers.insert(QStringLiteral("/usr"), FileSystemAttributes{1LL << 40});
    InstallerDependencies dependencies;
    dependencies.fileSystemSpace = space;
    dependencies.temporaryDirectory = QStringLiteral("/tmp/no-such-kelpa-folder/work");
    dependencies.applicationsDirectory = QStringLiteral("/usr/no-such-applications");
    InstallerService service(dependencies);
    const auto result = runFor(service.checkDiskSpace(1));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(describe(*result), "ok");
    // The exact list shows that each folder was asked about once, private one first, and that the
    // missing paths themselves were never queried: "/tmp/no-such-kelpa-folder/work" climbs two
    // levels to "/tmp".
    EXPECT_EQ(space->asked(), (QStringList{QStringLiteral("/tmp"), QStringLiteral("/usr")}));
}

// Free space equal to the requirement is enough; 524287999 against 524288000 is not. A missing
// figure counts as 0 bytes, so it fails any positive requirement but still passes when 0 is
// required.
INSTANTIATE_TEST_SUITE_P(
    Figures, SpaceRule,
    ::testing::Values(SpaceCase{"Equal", 524288000, 524288000, "ok"},
                      SpaceCase{"OneByteShort", 524287999, 524288000, "insufficientDiskSpace:524287999"},
                      SpaceCase{"Plenty", 1LL << 40, 524288000, "ok"},
                      SpaceCase{"FigureMissing", std::nullopt, 524288000, "insufficientDiskSpace:0"},
                      SpaceCase{"FigureMissingNothingRequired", std::nullopt, 0, "ok"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(SpaceCheck, TheQuerysOwnErrorPassesThroughUnchanged) {
    auto space = std::make_shared<GivenSpace>();
    const ErrorPtr error = posixError(EIO, workFolder);
    // The applications folder has no answer and would give ENOENT, so getting EIO back shows that
    // the private folder's failure decides.
    space->answers.insert(workFolder, failure(error));
    const auto result = checkSpace(space, 1);
    ASSERT_FALSE(result.ok());
    // Compares the error itself rather than its text, so wrapping or translating it would fail
    // here.
    EXPECT_EQ(result.error(), error);
}

// The temporary folder on a small file system of its own, "/" on the large one: the check measures
// the temporary folder, where the download and the extraction go, and names it.
TEST(SpaceCheck, MeasuresTheTemporaryFolderNotTheRoot) {
    if (!isRoot()) GTEST_SKIP() << "mounting a small file system needs root";
    QTemporaryDir small;
    ASSERT_TRUE(small.isValid());
    ASSERT_EQ(
        QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                    QStringLiteral("size=4m"), QStringLiteral("tmpfs"), small.path()}),
        0);
    // Declared after the temporary directory and so destroyed before it: the file system is
    // unmounted before its folder is removed, also when an assertion ends the test early.
    struct Unmount {
        QString at;
        ~Unmount() { QProcess::execute(QStringLiteral("umount"), {at}); }
    } unmount{small.path()};
    const auto real = systemFileSystemSpace();
    const auto rootFree = real->attributesOfFileSystem(QStringLiteral("/"));
    ASSERT_TRUE(rootFree.ok());
    // Ensures that "/" could hold the 32 MiB required below. Without that, a check that wrongly
    // measured "/" could fail as well and hide the mistake.
    ASSERT_GT(rootFree->freeBytes.value_or(0), 64 * 1024 * 1024) << "this test needs 64 MiB free on /";

    // The temporary folder and all from the environment, which the work folder is chosen from when
    // it is used.
    qputenv("TMPDIR", small.path().toLocal8Bit());
    // Clears the variable on every way out, so later tests in this process do not get a folder
    // that is gone.
    struct Unset {
        ~Unset() { qunsetenv("TMPDIR"); }
    } unset;
    InstallerDependencies dependencies;
    // The private folder inside that temporary folder.
    EXPECT_EQ(QFileInfo(dependencies.temporaryDirectory.path()).path(), small.path());
    dependencies.applicationsDirectory = QStringLiteral("/");
    InstallerService service(dependencies);
    // 32 MiB lies between the 4 MiB of the small file system and the 64 MiB known to be free on
    // "/", so only measuring the small one gives a refusal.
    const auto result = runFor(service.checkDiskSpace(32 * 1024 * 1024));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(describe(*result), "insufficientDiskSpace:" + std::to_string(4 * 1024 * 1024));
    const InstallerError* error = asInstallerError(result->error());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->required(), 32 * 1024 * 1024);
    // The private folder is made when first used: its parent, the small file system, is measured.
    EXPECT_EQ(error->folder(), small.path());
}

// The query itself does not climb to an existing parent; that step belongs to the service's check.
TEST(SpaceCheck, TheRealQueryFailsWithTheSystemsError) {
    const auto result = systemFileSystemSpace()->attributesOfFileSystem(QStringLiteral("/no/such/folder"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error()->domain(), QStringLiteral("POSIX"));
    EXPECT_EQ(result.error()->code(), ENOENT);
}

}  // namespace
}  // namespace kelpa::test
