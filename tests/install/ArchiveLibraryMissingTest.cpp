// When libarchive cannot be loaded, the archive's catalog cannot be read, and an archive whose catalog
// was not read never reaches the extraction tool: the installation fails and the previous one stays.
// The library is made unloadable for real: this whole process has a mount namespace of its own in
// which the library's file is covered by an empty one (root only; skipped otherwise).
#include "InstallFixture.h"

#include "platform/ArchiveLibrary.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>

namespace kelpa::test {
namespace {

bool coverTheLibrary() {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // The link the build found resolves to the same file as the versioned name the loader looks for.
    char* file = ::realpath(KELPA_LIBARCHIVE_FILE, nullptr);
    if (!file) return false;
    const bool covered = ::mount("/dev/null", file, nullptr, MS_BIND, nullptr) == 0;
    std::free(file);
    return covered;
}

// Static initialisation runs before main, while the process has a single thread: every thread and
// child created later shares the namespace.
const bool libraryCovered = coverTheLibrary();

using WithoutTheArchiveLibrary = InstallFixture;

TEST_F(WithoutTheArchiveLibrary, TheInstallationFailsBeforeTheToolSeesTheArchive) {
    if (!libraryCovered) GTEST_SKIP() << "covering the library needs root for a private mount namespace";
    ASSERT_EQ(archiveLibrary(), nullptr);
    installPreviousVersion();
    const TreeSnapshot before = snapshotTree(installedBundle());
    const QString zip = archive(QStringLiteral("release.zip"), bundleEntries());

    EXPECT_EQ(describe(install(zip)), "extractionFailed");
    EXPECT_TRUE(processes->calls().empty()) << "the extraction tool was started";
    EXPECT_EQ(snapshotTree(installedBundle()), before);
    EXPECT_EQ(leftovers(), QStringList{});
}

}  // namespace
}  // namespace kelpa::test
