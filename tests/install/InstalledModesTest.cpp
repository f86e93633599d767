// The modes and owners an installed bundle ends up with, and the replacement of an installation
// this user cannot remove. Installed by an administrator, nothing in the bundle may be changed by
// another user: no group or other write bit, no owner taken from the archive; set-user-ID,
// set-group-ID and sticky bits never stay.
#include "InstallFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace kelpa::test {
namespace {

using Install = InstallFixture;

std::vector<ZipEntry> bundleWithLooseModes(int owner = -1) {
    auto entries = bundleEntries();
    entries.push_back(ZipEntry::file(QStringLiteral("kelpa.app/Contents/world-writable"), "w", 0666));
    entries.push_back(ZipEntry::file(QStringLiteral("kelpa.app/Contents/setuid"), "s", 04777));
    entries.push_back(ZipEntry::directory(QStringLiteral("kelpa.app/Contents/open/"), 0777));
    entries.push_back(ZipEntry::directory(QStringLiteral("kelpa.app/Contents/setgid/"), 02775));
    entries.push_back(ZipEntry::directory(QStringLiteral("kelpa.app/Contents/sticky/"), 01777));
    entries.push_back(ZipEntry::file(QStringLiteral("kelpa.app/Contents/open/inside"), "i", 0664));
    if (owner >= 0) {
        for (auto& entry : entries) entry.owner = owner;
    }
    return entries;
}

struct Stat {
    unsigned mode = 0;
    uid_t owner = 0;
};

Stat statOf(const QString& path) {
    struct stat info {};
    if (lstat(QFile::encodeName(path).constData(), &info) != 0) return {0xFFFFFFFF, 0};
    return {static_cast<unsigned>(info.st_mode & 07777), info.st_uid};
}

// Installs as the unprivileged user under umask 0, so no mask hides the modes the installation gives.
std::string installAsTheUserWithoutAMask(InstallFixture& fixture, const QString& zip) {
    const mode_t mask = umask(0);
    std::string outcome;
    {
        AsUnprivilegedUser user;
        outcome = describe(fixture.install(zip));
    }
    umask(mask);
    return outcome;
}

void expectAdministratorModes(const QString& bundle) {
    const std::vector<std::pair<const char*, unsigned>> expected{
        {"", 0755},
        {"/Contents/world-writable", 0644},
        {"/Contents/setuid", 0755},
        {"/Contents/open", 0755},
        {"/Contents/setgid", 0755},
        {"/Contents/sticky", 0755},
        {"/Contents/open/inside", 0644},
        {"/Contents/MacOS/kelpa", 0755},
        {"/Contents/Resources/version.txt", 0600},
    };
    for (const auto& [name, mode] : expected) {
        EXPECT_EQ(statOf(bundle + QLatin1String(name)).mode, mode) << name;
    }
}

// As root, without a copy: the extracted bundle is moved into place with its modes made safe.
TEST_F(Install, AsAdministratorNoBundleEntryStaysWritableForOthers) {
    if (!isRoot()) GTEST_SKIP() << "needs root";
    ASSERT_EQ(describe(install(archive(QStringLiteral("release.zip"), bundleWithLooseModes()))), "ok");
    expectAdministratorModes(installedBundle());
    EXPECT_EQ(leftovers(), QStringList{});
}

// An owner recorded in the archive (a packer's own user id) is not taken over: another user with
// that id could change the installed program otherwise.
TEST_F(Install, AsAdministratorTheArchivesOwnersAreNotTakenOver) {
    if (!isRoot()) GTEST_SKIP() << "needs root";
    ASSERT_EQ(describe(install(archive(QStringLiteral("release.zip"), bundleWithLooseModes(AsUnprivilegedUser::id)))),
              "ok");
    for (const char* name : {"", "/Contents", "/Contents/world-writable", "/Contents/open/inside"}) {
        EXPECT_EQ(statOf(installedBundle() + QLatin1String(name)).owner, 0u) << name;
    }
}

// The elevated copy: the copy runs as root, so the same rule holds for what it copies.
TEST_F(Install, TheElevatedCopyLeavesNothingWritableForOthers) {
    if (!isRoot()) GTEST_SKIP() << "switching users needs root";
    QFile::setPermissions(m_root.path(), QFileDevice::Permissions(0x7755));
    // The private folder is the unprivileged user's own.
    ASSERT_EQ(chown(QFile::encodeName(dependencies.temporaryDirectory.path()).constData(), AsUnprivilegedUser::id,
                    AsUnprivilegedUser::id),
              0);
    EXPECT_EQ(installAsTheUserWithoutAMask(*this, archive(QStringLiteral("release.zip"), bundleWithLooseModes())),
              "ok");
    EXPECT_EQ(elevation->calls(), 1);
    expectAdministratorModes(installedBundle());
    EXPECT_EQ(leftovers(), QStringList{});
}

// An unprivileged user's own installation keeps the archive's modes, without the special bits.
TEST_F(Install, AsAUserOnlyTheSpecialBitsGo) {
    if (!isRoot()) GTEST_SKIP() << "switching users needs root";
    QFile::setPermissions(m_root.path(), QFileDevice::Permissions(0x7755));
    ASSERT_EQ(chown(QFile::encodeName(dependencies.applicationsDirectory).constData(), AsUnprivilegedUser::id,
                    AsUnprivilegedUser::id),
              0);
    EXPECT_EQ(installAsTheUserWithoutAMask(*this, archive(QStringLiteral("release.zip"), bundleWithLooseModes())),
              "ok");
    EXPECT_EQ(elevation->calls(), 0);
    EXPECT_EQ(statOf(installedBundle() + QStringLiteral("/Contents/setuid")).mode, 0777u);
    EXPECT_EQ(statOf(installedBundle() + QStringLiteral("/Contents/setgid")).mode, 0775u);
    EXPECT_EQ(statOf(installedBundle() + QStringLiteral("/Contents/sticky")).mode, 0777u);
    EXPECT_EQ(statOf(installedBundle()).owner, AsUnprivilegedUser::id);
}

// The installed modes are the archive's own, whatever the umask and whatever the extraction tool
// managed to set: here a tool that leaves every folder 0700 and every file 0600 and still exits 0
// (as one whose deferred mode changes failed), and the real tool as a user under umask 077, which
// it applies. A folder the archive only implies gets 0755.
std::vector<ZipEntry> bundleWithImpliedFolders() {
    auto entries = bundleEntries();
    entries.push_back(ZipEntry::file(QStringLiteral("kelpa.app/Contents/Frameworks/lib/core.dylib"), "c", 0644));
    entries.push_back(ZipEntry::directory(QStringLiteral("kelpa.app/Contents/Private/"), 0750));
    // Named with "./" in front: the same entry once extracted.
    entries.push_back(ZipEntry::directory(QStringLiteral("./kelpa.app/Contents/Dotted/"), 0750));
    entries.push_back(ZipEntry::file(QStringLiteral("./kelpa.app/Contents/Dotted/tool"), "t", 0710));
    return entries;
}

void expectTheArchivesModes(const QString& bundle) {
    const std::vector<std::pair<const char*, unsigned>> expected{
        {"", 0755},
        {"/Contents", 0755},
        {"/Contents/Info.plist", 0644},
        {"/Contents/MacOS", 0755},
        {"/Contents/MacOS/kelpa", 0755},
        {"/Contents/Resources", 0755},
        {"/Contents/Resources/version.txt", 0600},
        {"/Contents/Frameworks", 0755},
        {"/Contents/Frameworks/lib", 0755},
        {"/Contents/Frameworks/lib/core.dylib", 0644},
        {"/Contents/Private", 0750},
        {"/Contents/Dotted", 0750},
        {"/Contents/Dotted/tool", 0710},
    };
    for (const auto& [name, mode] : expected) {
        EXPECT_EQ(statOf(bundle + QLatin1String(name)).mode, mode) << name;
    }
}

TEST_F(Install, TheArchivesModesHoldWhateverTheToolLeft) {
    const QString tool = path(QStringLiteral("careless-bsdtar"));
    {
        QFile script(tool);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(
            "#!/bin/sh\n/usr/bin/bsdtar \"$@\" || exit $?\nfor last; do :; done\n"
            "find \"$last\" -mindepth 1 -type d -exec chmod 0700 {} +\n"
            "find \"$last\" -mindepth 1 -type f -exec chmod 0600 {} +\nexit 0\n");
    }
    ASSERT_EQ(chmod(QFile::encodeName(tool).constData(), 0755), 0);
    dependencies.extractionTool = tool;
    const mode_t mask = umask(077);
    const auto outcome = describe(install(archive(QStringLiteral("release.zip"), bundleWithImpliedFolders())));
    umask(mask);
    ASSERT_EQ(outcome, "ok");
    expectTheArchivesModes(installedBundle());
}

// As a user under umask 077: the real tool applies the umask to what it makes. The user's own
// applications folder is staged in; a root's one takes the elevated replacement, whose copy runs
// under its own umask, whatever the installer's is.
struct UserUnderUmask {
    const char* name;
    const char* ownFolder;  // the folder made the user's own
    int expectedElevations;
};

class AsAUserUnderUmask077 : public InstallFixture, public ::testing::WithParamInterface<UserUnderUmask> {};

TEST_P(AsAUserUnderUmask077, TheArchivesModesHold) {
    if (!isRoot()) GTEST_SKIP() << "switching users needs root";
    QFile::setPermissions(m_root.path(), QFileDevice::Permissions(0x7755));
    ASSERT_EQ(chown(QFile::encodeName(path(QLatin1String(GetParam().ownFolder))).constData(), AsUnprivilegedUser::id,
                    AsUnprivilegedUser::id),
              0);
    const QString zip = archive(QStringLiteral("release.zip"), bundleWithImpliedFolders());
    const mode_t mask = umask(077);
    std::string outcome;
    {
        AsUnprivilegedUser user;
        outcome = describe(install(zip));
    }
    umask(mask);
    ASSERT_EQ(outcome, "ok");
    EXPECT_EQ(elevation->calls(), GetParam().expectedElevations);
    expectTheArchivesModes(installedBundle());
    EXPECT_EQ(leftovers(), QStringList{});
}

INSTANTIATE_TEST_SUITE_P(Paths, AsAUserUnderUmask077,
                         ::testing::Values(UserUnderUmask{"StagedInTheUsersFolder", "Applications", 0},
                                           UserUnderUmask{"ReplacedWithElevation", "tmp", 1}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// The applications folder is writable for the user, the installed bundle is root's (an earlier
// elevated copy left it). A swap would succeed and the old bundle could not be removed afterwards:
// it would stay, hidden, for good. The bundle is replaced with administrator rights instead, and no
// staging folder is left. A bundle of the user's own is swapped without them. A folder open to all
// and not sticky is never staged in: others could rename the staging folder.
struct Replacement {
    const char* name;
    bool rootOwned;
    int applicationsMode;
    int expectedElevations;
    const char* stagedIn;  // where the elevated copy's source is: "tmp" or "Applications"
};

class ReplacingAnInstallation : public InstallFixture, public ::testing::WithParamInterface<Replacement> {};

TEST_P(ReplacingAnInstallation, LeavesNoHiddenCopy) {
    if (!isRoot()) GTEST_SKIP() << "switching users needs root";
    QFile::setPermissions(m_root.path(), QFileDevice::Permissions(0x7755));
    chmod(QFile::encodeName(dependencies.applicationsDirectory).constData(),
          static_cast<mode_t>(GetParam().applicationsMode));
    installPreviousVersion();
    if (!GetParam().rootOwned) {
        QStringList entries = snapshotTree(installedBundle()).keys();
        entries << QString();
        for (const auto& path : entries) {
            const QString full = path.isEmpty() ? installedBundle() : installedBundle() + QLatin1Char('/') + path;
            ASSERT_EQ(lchown(QFile::encodeName(full).constData(), AsUnprivilegedUser::id, AsUnprivilegedUser::id), 0);
        }
    }
    // The private folder is the unprivileged user's own.
    ASSERT_EQ(chown(QFile::encodeName(dependencies.temporaryDirectory.path()).constData(), AsUnprivilegedUser::id,
                    AsUnprivilegedUser::id),
              0);
    const QString zip = archive(QStringLiteral("release.zip"), bundleEntries());
    {
        AsUnprivilegedUser user;
        ASSERT_EQ(describe(install(zip)), "ok");
    }
    EXPECT_EQ(elevation->calls(), GetParam().expectedElevations);
    if (GetParam().expectedElevations > 0) {
        const QString source = elevation->lastCommand().value(4);
        EXPECT_TRUE(source.startsWith(path(QLatin1String(GetParam().stagedIn)) + QStringLiteral("/")))
            << source.toStdString();
    }
    EXPECT_FALSE(QFile::exists(installedBundle() + QStringLiteral("/Contents/old-only.txt")));
    EXPECT_EQ(versionOf(installedBundle()), QStringLiteral("new"));
    EXPECT_EQ(leftovers(), QStringList{});
}

INSTANTIATE_TEST_SUITE_P(Owners, ReplacingAnInstallation,
                         ::testing::Values(Replacement{"RootsBundleInAFolderOpenToAll", true, 0777, 1, "tmp"},
                                           Replacement{"RootsBundleInAStickyFolder", true, 01777, 1, "Applications"},
                                           Replacement{"TheUsersOwnBundleInAStickyFolder", false, 01777, 0, ""},
                                           Replacement{"TheUsersOwnBundleInAFolderOpenToAll", false, 0777, 1, "tmp"}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace kelpa::test
