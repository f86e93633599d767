// Installing from a real archive with the real extraction tool and file system: the order of the
// steps, the clean-up on every path, replacing an installation, and elevation only after a plain copy
// was refused.
#include "InstallFixture.h"

#include "testing/CoroTest.h"

#include "flow/InstallerError.h"
#include "install/InstallerService.h"
#include "install/StagingLeftovers.h"
#include "platform/DirectoryEntries.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <sys/stat.h>

namespace kelpa::test {
namespace {

using Install = InstallFixture;

// The real process runner, running a hook as each program starts: a quit arriving mid-extraction.
class HookedProcessRunner final : public ProcessRunner {
public:
    HookedProcessRunner(std::shared_ptr<ProcessRunner> real, std::function<void()> hook)
        : m_real(std::move(real)), m_hook(std::move(hook)) {}
    Result<int> run(const QString& program, const QStringList& arguments,
                    const ReadOnlyFile* standardInput = nullptr) override {
        m_hook();
        return m_real->run(program, arguments, standardInput);
    }

private:
    std::shared_ptr<ProcessRunner> m_real;
    std::function<void()> m_hook;
};

const std::string cancelled = "platform:POSIX:" + std::to_string(ECANCELED);

// Runs one installation of a service the test holds, so that it can cancel it midway.
std::string installWith(InstallerService& service, const DownloadedArchive& archive) {
    auto result = runFor(service.installApp(archive), std::chrono::seconds(120));
    return result ? describe(*result) : "timed out";
}

// Cancelled while the archive is extracted: the extraction ends, the bundle is not put in place, the
// previous installation stays as it was, no folder is left; a later installation starts nothing.
TEST_F(Install, CancelledDuringTheExtractionInstallsNothing) {
    installPreviousVersion();
    const TreeSnapshot before = snapshotTree(installedBundle());
    const QString zip = archive(QStringLiteral("release.zip"), bundleEntries());
    verify(zip);
    InstallerService* running = nullptr;
    dependencies.processes = std::make_shared<HookedProcessRunner>(processes, [&] { running->cancelInstall(); });
    InstallerService service(dependencies);
    running = &service;

    EXPECT_EQ(installWith(service, delivered(zip)), cancelled);
    EXPECT_EQ(processes->calls().size(), 1u);
    EXPECT_EQ(snapshotTree(installedBundle()), before);
    EXPECT_EQ(leftovers(), QStringList{});
    EXPECT_EQ(elevation->calls(), 0);

    EXPECT_EQ(installWith(service, delivered(zip)), cancelled);
    EXPECT_EQ(processes->calls().size(), 1u) << "no extraction once cancelled";
}

// An applications folder that is not there, or is a file, is no question of rights: the error names
// it, nothing is asked with administrator rights and nothing is extracted anywhere.
TEST_F(Install, AMissingApplicationsFolderIsNamedAndAsksForNoRights) {
    const QString zip = archive(QStringLiteral("release.zip"), bundleEntries());
    const QString notAFolder = path(QStringLiteral("outside/apps-file"));
    QDir().mkpath(path(QStringLiteral("outside")));
    QFile file(notAFolder);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    for (const QString& folder : {path(QStringLiteral("no-such/Applications")), notAFolder}) {
        dependencies.applicationsDirectory = folder;
        const Result<void> result = install(zip);
        ASSERT_FALSE(result.ok()) << folder.toStdString();
        const InstallerError* error = asInstallerError(result.error());
        ASSERT_NE(error, nullptr) << describe(result);
        EXPECT_EQ(*error, InstallerError::applicationsFolderMissing(folder)) << describe(result);
        EXPECT_EQ(elevation->calls(), 0);
        EXPECT_EQ(processes->calls().size(), 0u);
        EXPECT_EQ(snapshotTree(dependencies.temporaryDirectory.path()), TreeSnapshot{});
        EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("no-such"))));
    }
}

// The applications folder is writable: the archive is extracted straight into a new private staging
// folder beside the installation, read from the open archive on the tool's standard input, and the
// bundle is moved into place; nothing is extracted into the temporary folder.
TEST_F(Install, ExtractsIntoANewPrivateStagingFolderAndKeepsLinksAndModes) {
    const QString zip = archive(QStringLiteral("release.zip"), bundleEntries());
    ASSERT_EQ(describe(install(zip)), "ok");
    ASSERT_EQ(describe(install(zip)), "ok");

    const auto calls = processes->calls();
    ASSERT_EQ(calls.size(), 2u);
    const QRegularExpression folder(
        QStringLiteral("^%1/\\.kelpa-staging-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
            .arg(QRegularExpression::escape(dependencies.applicationsDirectory)));
    for (const auto& call : calls) {
        EXPECT_EQ(call.program, QStringLiteral("/usr/bin/bsdtar"));
        ASSERT_EQ(call.arguments.size(), 6);
        EXPECT_EQ(call.arguments.mid(0, 5),
                  (QStringList{QStringLiteral("-x"), QStringLiteral("--no-same-owner"), QStringLiteral("-f"),
                               QStringLiteral("-"), QStringLiteral("-C")}));
        EXPECT_TRUE(call.hadInput) << "the archive is read from the open file";
        EXPECT_TRUE(folder.match(call.arguments[5]).hasMatch()) << call.arguments[5].toStdString();
        EXPECT_EQ(call.lastArgumentMode, 0700);
    }
    EXPECT_NE(calls[0].arguments[5], calls[1].arguments[5]) << "a staging folder is never reused";
    EXPECT_EQ(snapshotTree(dependencies.temporaryDirectory.path()), TreeSnapshot{});

    const auto installed = snapshotTree(installedBundle());
    EXPECT_EQ(installed.value(QStringLiteral("Contents/Current")), QStringLiteral("link MacOS"));
    EXPECT_EQ(installed.value(QStringLiteral("Contents/MacOS/kelpa")),
              QStringLiteral("file 755 #!/bin/sh\necho new\n"));
    EXPECT_EQ(installed.value(QStringLiteral("Contents/Resources/version.txt")), QStringLiteral("file 600 new"));
    EXPECT_EQ(installed.size(), 7);
    EXPECT_EQ(leftovers(), QStringList{});
    EXPECT_EQ(elevation->calls(), 0);
    EXPECT_TRUE(QFile::exists(zip)) << "the archive stays where it was";
}

TEST_F(Install, ReplacesThePreviousInstallationWhole) {
    installPreviousVersion();
    ASSERT_EQ(describe(install(archive(QStringLiteral("release.zip"), bundleEntries()))), "ok");
    EXPECT_EQ(versionOf(installedBundle()), QStringLiteral("new"));
    EXPECT_FALSE(QFile::exists(installedBundle() + QStringLiteral("/Contents/old-only.txt")));
    EXPECT_EQ(leftovers(), QStringList{});
}

// A staging folder left by an installer stopped mid-copy goes once it is more than an hour old; a
// younger one may be the copy of an installer running now and stays. A link named like one is
// removed itself, never followed; other hidden entries are not touched.
// At launch with no other installer of this user running, the user's own staging folders go
// whatever their age; another user's, whose installer may be copying now, wait for the hour.
TEST_F(Install, LaunchRemovesOwnStagingLeftoversAtOnceWhenAlone) {
    const QString applications = dependencies.applicationsDirectory;
    const QString own = applications + QStringLiteral("/.kelpa-staging-own");
    const QString theirs = applications + QStringLiteral("/.kelpa-staging-theirs");
    ASSERT_TRUE(QDir().mkpath(own + QStringLiteral("/Contents")));
    ASSERT_TRUE(QDir().mkpath(theirs));
    if (isRoot()) {
        ASSERT_EQ(chown(QFile::encodeName(theirs).constData(), AsUnprivilegedUser::id, AsUnprivilegedUser::id), 0);
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    removeLeftoverStaging(applications, now, false);
    EXPECT_TRUE(QFileInfo::exists(own)) << "young, and another installer might own it";
    removeLeftoverStaging(applications, now, true);
    EXPECT_FALSE(QFileInfo::exists(own));
    EXPECT_EQ(QFileInfo::exists(theirs), isRoot());
}

TEST_F(Install, RemovesStagingLeftoversOlderThanAnHour) {
    const QString applications = dependencies.applicationsDirectory;
    const QString leftover = applications + QStringLiteral("/.kelpa-staging-1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
    ASSERT_TRUE(QDir().mkpath(leftover + QStringLiteral("/Contents/MacOS")));
    ASSERT_TRUE(QFile(leftover + QStringLiteral("/Contents/MacOS/kelpa")).open(QIODevice::WriteOnly));
    const QString link = applications + QStringLiteral("/.kelpa-staging-link");
    ASSERT_TRUE(QFile::link(path(QStringLiteral("outside")), link));
    const QString other = applications + QStringLiteral("/.kelpa-other");
    ASSERT_TRUE(QDir().mkpath(other));
    const std::optional<QDateTime> created = entryCreationTime(leftover);
    ASSERT_TRUE(created);
    const TreeSnapshot outsideBefore = outside();
    ASSERT_FALSE(outsideBefore.isEmpty());
    const QString zip = archive(QStringLiteral("release.zip"), bundleEntries());

    // Creation times cannot be set; the installer's clock is moved instead. Exactly an hour is not
    // older than an hour, and the link was made after the folder.
    dependencies.now = [when = *created] { return when.addSecs(3600); };
    ASSERT_EQ(describe(install(zip)), "ok");
    EXPECT_TRUE(QFileInfo::exists(leftover + QStringLiteral("/Contents/MacOS/kelpa")));
    EXPECT_TRUE(QFileInfo(link).isSymLink());

    dependencies.now = [when = *created] { return when.addSecs(3600 + 5); };
    ASSERT_EQ(describe(install(zip)), "ok");
    EXPECT_FALSE(QFileInfo::exists(leftover));
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFileInfo(other).isDir());
    EXPECT_EQ(outside(), outsideBefore);
    EXPECT_EQ(versionOf(installedBundle()), QStringLiteral("new"));
    EXPECT_EQ(leftovers(), QStringList{QStringLiteral(".kelpa-other")});
}

TEST_F(Install, ABundleOfAnotherNameIsInstalledUnderTheProductsName) {
    ASSERT_EQ(
        describe(install(archive(QStringLiteral("release.zip"), bundleEntries(QStringLiteral("Other Name.app"))))),
        "ok");
    EXPECT_EQ(versionOf(installedBundle()), QStringLiteral("new"));
    EXPECT_EQ(leftovers(), QStringList{});
}

// Each failing path of the installation, with what it reports; the folder is gone after each, the
// archive and the previous installation untouched.
struct FailureCase {
    const char* name;
    std::function<QString(InstallFixture&)> prepare;  // gives the archive path
    std::string expected;
};

class InstallFailure : public InstallFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InstallFailure, CleansUpAndReports) {
    installPreviousVersion();
    const TreeSnapshot before = snapshotTree(installedBundle());
    const QString zip = GetParam().prepare(*this);
    QFile original(zip);
    const QByteArray bytes = original.open(QIODevice::ReadOnly) ? original.readAll() : QByteArray();

    EXPECT_EQ(describe(install(zip)), GetParam().expected);
    EXPECT_EQ(leftovers(), QStringList{});
    EXPECT_EQ(snapshotTree(installedBundle()), before);
    EXPECT_EQ(elevation->calls(), 0);
    QFile after(zip);
    EXPECT_EQ(after.open(QIODevice::ReadOnly) ? after.readAll() : QByteArray(), bytes);
}

QString notAZip(InstallFixture& f) {
    const QString file = f.path(QStringLiteral("text.zip"));
    QFile out(file);
    (void)out.open(QIODevice::WriteOnly);
    out.write("hello\n");
    return file;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, InstallFailure,
    ::testing::Values(
        FailureCase{"ExtractionToolCannotStart",
                    [](InstallFixture& f) {
                        f.dependencies.extractionTool = f.path(QStringLiteral("no-such-tool"));
                        return f.archive(QStringLiteral("release.zip"), bundleEntries());
                    },
                    "platform:POSIX:2"},  // ENOENT
        FailureCase{"ExtractionToolFails",
                    [](InstallFixture& f) {
                        auto entries = bundleEntries();
                        entries.push_back(ZipEntry::file(QStringLiteral("../evil"), "evil"));
                        return f.archive(QStringLiteral("release.zip"), entries);
                    },
                    "extractionFailed"},
        FailureCase{"NotAZip", notAZip, "extractionFailed"},
        // A text listing the extraction tool would read as an archive, with a file taken from elsewhere
        // on the machine: never handed to the tool.
        FailureCase{"FileListingInsteadOfAZip",
                    [](InstallFixture& f) {
                        const QString file = f.path(QStringLiteral("listing.zip"));
                        QFile out(file);
                        (void)out.open(QIODevice::WriteOnly);
                        out.write(
                            "#mtree\n./kelpa.app type=dir mode=0755\n./kelpa.app/secret type=file mode=0644 contents=" +
                            QFile::encodeName(f.path(QStringLiteral("outside/keep.txt"))) + "\n");
                        return file;
                    },
                    "extractionFailed"},
        FailureCase{"MissingArchive", [](InstallFixture& f) { return f.path(QStringLiteral("absent.zip")); },
                    "extractionFailed"},
        FailureCase{"BundleOnlyInsideAFolder",
                    [](InstallFixture& f) {
                        std::vector<ZipEntry> entries{ZipEntry::directory(QStringLiteral("folder/"))};
                        for (auto entry : bundleEntries()) {
                            entry.name.prepend(QStringLiteral("folder/"));
                            entries.push_back(entry);
                        }
                        return f.archive(QStringLiteral("release.zip"), entries);
                    },
                    "extractionFailed"},
        FailureCase{"ExtensionInCapitals",
                    [](InstallFixture& f) {
                        return f.archive(QStringLiteral("release.zip"), bundleEntries(QStringLiteral("kelpa.APP")));
                    },
                    "extractionFailed"},
        FailureCase{"BundleIsAFile",
                    [](InstallFixture& f) {
                        return f.archive(QStringLiteral("release.zip"),
                                         {ZipEntry::file(QStringLiteral("kelpa.app"), "not a folder")});
                    },
                    "extractionFailed"},
        FailureCase{"BundleIsALinkToAFolderElsewhere",
                    [](InstallFixture& f) {
                        // A real folder with a bundle's shape, outside: a link to it must not be installed.
                        const QString decoy = f.path(QStringLiteral("outside/decoy.app"));
                        QDir().mkpath(decoy + QStringLiteral("/Contents/Resources"));
                        return f.archive(QStringLiteral("release.zip"),
                                         {ZipEntry::link(QStringLiteral("kelpa.app"), QFile::encodeName(decoy))});
                    },
                    "extractionFailed"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A full applications file system: the extraction into the staging folder fails part-way (each small
// file takes a page, more than the archive declares). Neither a half bundle nor a missing working one
// is left, no staging folder stays, and administrator rights are not asked for, since they cannot help.
TEST_F(Install, AnExtractionThatRunsOutOfSpaceLeavesThePreviousInstallation) {
    if (!isRoot()) GTEST_SKIP() << "mounting a small file system needs root";
    SmallFileSystem small(dependencies.applicationsDirectory, QStringLiteral("1m"));
    ASSERT_TRUE(small.mounted());
    installPreviousVersion();
    const TreeSnapshot before = snapshotTree(installedBundle());

    const auto entries = bundleOfManySmallFiles();
    const auto result = install(archive(QStringLiteral("release.zip"), entries));

    EXPECT_EQ(describe(result), "extractionFailed");
    EXPECT_EQ(processes->calls().size(), 1u) << "the declared size fits; the tool ran";
    EXPECT_EQ(snapshotTree(installedBundle()), before);
    EXPECT_EQ(leftovers(), QStringList{});
    EXPECT_EQ(elevation->calls(), 0);
}

// The applications folder belongs to root and the process runs as another user: the plain copy is
// refused, and the argument vector given to the elevation runner replaces the old bundle.
class ElevatedInstall : public InstallFixture {
protected:
    void SetUp() override {
        if (!isRoot()) GTEST_SKIP() << "switching users needs root";
        InstallFixture::SetUp();
        // The unprivileged user may read the archives and use the temporary folder, nothing more.
        QFile::setPermissions(m_root.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                                                 QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup);
        // The private folder is the unprivileged user's own.
        chown(QFile::encodeName(dependencies.temporaryDirectory.path()).constData(), AsUnprivilegedUser::id,
              AsUnprivilegedUser::id);
    }
    Result<void> installAsUser(const QString& zip) {
        AsUnprivilegedUser user;
        return install(zip);
    }
};

// The private folder, where the elevated path extracts, is checked before it is used: one that
// others could read, that is a link or that belongs to another user is never extracted into.
TEST_F(ElevatedInstall, NeverExtractsIntoAFolderThatIsNotPrivate) {
    const QString zip = archive(QStringLiteral("release.zip"), bundleEntries());
    const QString folder = dependencies.temporaryDirectory.path();
    const QByteArray native = QFile::encodeName(folder);
    const QString elsewhere = path(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_TRUE(QFile::setPermissions(elsewhere, QFileDevice::Permissions(0x7777)));
    const std::vector<std::pair<const char*, std::function<void()>>> spoilers = {
        {"readable by others", [&] { ASSERT_EQ(chmod(native.constData(), 0755), 0); }},
        {"a link to a folder",
         [&] {
             ASSERT_TRUE(QDir(folder).removeRecursively());
             ASSERT_EQ(symlink(QFile::encodeName(elsewhere).constData(), native.constData()), 0);
         }},
        {"of another user",
         [&] {
             ASSERT_TRUE(QFile::remove(folder));
             ASSERT_EQ(mkdir(native.constData(), 0700), 0);  // root's
         }},
    };
    for (const auto& [name, spoil] : spoilers) {
        spoil();
        EXPECT_EQ(describe(installAsUser(zip)).rfind("platform:POSIX:", 0), 0u) << name;
        EXPECT_TRUE(QDir(elsewhere).isEmpty()) << name;
    }
    EXPECT_EQ(elevation->calls(), 0);
    EXPECT_FALSE(QFileInfo::exists(installedBundle()));
}

// The old bundle is root's, with a file the new release no longer has: the elevated replacement
// copies to a fresh name and swaps, so nothing of the old bundle stays.
TEST_F(ElevatedInstall, AsksOnceAfterTheRefusedCopyAndReplacesTheOldBundleWhole) {
    installPreviousVersion();
    const QString zip = archive(QStringLiteral("release.zip"), bundleEntries());
    ASSERT_EQ(describe(installAsUser(zip)), "ok");

    EXPECT_EQ(elevation->calls(), 1);
    const QStringList command = elevation->lastCommand();
    ASSERT_EQ(command.size(), 9);
    EXPECT_EQ(command.mid(0, 2), (QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c")}));
    EXPECT_TRUE(command[4].startsWith(dependencies.temporaryDirectory.path() + QStringLiteral("/kelpa-extract-")));
    EXPECT_TRUE(command[4].endsWith(QStringLiteral("/kelpa.app")));
    EXPECT_EQ(command[5], dependencies.applicationsDirectory);
    EXPECT_TRUE(command[6].startsWith(QStringLiteral(".kelpa-staging-")));
    EXPECT_TRUE(command[7].startsWith(QStringLiteral(".kelpa-previous-")));
    EXPECT_EQ(command[8], QStringLiteral("kelpa.app"));
    EXPECT_EQ(versionOf(installedBundle()), QStringLiteral("new"));
    EXPECT_FALSE(QFile::exists(installedBundle() + QStringLiteral("/Contents/old-only.txt")));
    EXPECT_TRUE(QFileInfo(installedBundle() + QStringLiteral("/Contents/Current")).isSymLink());
    EXPECT_EQ(leftovers(), QStringList{});
}

// The elevated copy runs out of space part-way (the applications folder is a small file system):
// the old installation stays whole, and no part of the copy is left.
TEST_F(ElevatedInstall, ACopyThatFailsHalfWayLeavesTheOldBundleAndNoCopy) {
    SmallFileSystem small(dependencies.applicationsDirectory, QStringLiteral("1m"));
    ASSERT_TRUE(small.mounted());
    ASSERT_EQ(chmod(QFile::encodeName(dependencies.applicationsDirectory).constData(), 0755), 0);
    installPreviousVersion();
    const TreeSnapshot before = snapshotTree(installedBundle());
    const auto entries = bundleOfManySmallFiles();
    EXPECT_EQ(describe(installAsUser(archive(QStringLiteral("release.zip"), entries))), "permissionDenied");
    EXPECT_EQ(elevation->calls(), 1);
    EXPECT_EQ(snapshotTree(installedBundle()), before);
    EXPECT_EQ(leftovers(), QStringList{});
}

TEST_F(ElevatedInstall, ABundleOfAnotherNameLandsUnderTheProductsName) {
    ASSERT_EQ(
        describe(installAsUser(archive(QStringLiteral("release.zip"), bundleEntries(QStringLiteral("Other.app"))))),
        "ok");
    EXPECT_EQ(elevation->calls(), 1);
    EXPECT_EQ(versionOf(installedBundle()), QStringLiteral("new"));
    EXPECT_EQ(leftovers(), QStringList{});
}

// The plain installation is refused and the quit comes while the archive is extracted for the
// elevated copy: no administrator prompt follows, the previous installation stays as it was and
// nothing is left behind.
TEST_F(ElevatedInstall, CancelledBeforeTheElevatedCopyAsksForNoRights) {
    installPreviousVersion();
    const TreeSnapshot before = snapshotTree(installedBundle());
    const QString zip = archive(QStringLiteral("release.zip"), bundleEntries());
    verify(zip);
    InstallerService* running = nullptr;
    dependencies.processes = std::make_shared<HookedProcessRunner>(processes, [&] { running->cancelInstall(); });
    InstallerService service(dependencies);
    running = &service;
    std::string result;
    {
        AsUnprivilegedUser user;
        result = installWith(service, delivered(zip));
    }
    EXPECT_EQ(result, cancelled);
    EXPECT_EQ(processes->calls().size(), 1u) << "the extraction for the elevated copy ran";
    EXPECT_EQ(elevation->calls(), 0);
    EXPECT_EQ(snapshotTree(installedBundle()), before);
    EXPECT_EQ(leftovers(), QStringList{});
}

// The system's elevation tool missing, or refusing (no authority answers here): permissionDenied,
// the folder removed, the previous installation as it was.
TEST_F(ElevatedInstall, RefusedOrUnavailableElevationIsPermissionDenied) {
    installPreviousVersion();
    const TreeSnapshot before = snapshotTree(installedBundle());
    const QString zip = archive(QStringLiteral("release.zip"), bundleEntries());
    for (const auto& runner : {elevatedCommandRunner(path(QStringLiteral("no-such-pkexec")), systemProcessRunner()),
                               systemElevatedCommandRunner()}) {
        dependencies.elevation = runner;
        EXPECT_EQ(describe(installAsUser(zip)), "permissionDenied");
        EXPECT_EQ(leftovers(), QStringList{});
        EXPECT_EQ(snapshotTree(installedBundle()), before);
    }
}

}  // namespace
}  // namespace kelpa::test
