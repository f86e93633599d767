// What is extracted is what was verified: the archive is opened once, must be the file the transfer
// handed over with its digest (same identity: same file, unchanged), and the tool reads it from that
// open file. Another file put under the archive's name after the verification is never installed.
#include "InstallFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <fcntl.h>
#include <sys/stat.h>

namespace kelpa::test {
namespace {

using Install = InstallFixture;

struct ChangeCase {
    const char* name;
    // Called after the genuine archive at zip was verified, with an attacker's archive of the same size
    // at evil.
    std::function<void(InstallFixture&, const QString& zip, const QString& evil)> change;
};

class ChangedAfterVerification : public InstallFixture, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangedAfterVerification, IsNotInstalled) {
    installPreviousVersion();
    const TreeSnapshot before = snapshotTree(installedBundle());
    const QString zip = archive(QStringLiteral("release.zip"), bundleEntries());
    const QString evil = archive(QStringLiteral("evil.zip"), bundleEntries(QStringLiteral("kelpa.app"), "EVI"));
    ASSERT_EQ(QFileInfo(zip).size(), QFileInfo(evil).size());
    verify(zip);
    GetParam().change(*this, zip, evil);

    EXPECT_EQ(describe(installVerified(zip)), "extractionFailed");
    EXPECT_TRUE(processes->calls().empty()) << "the extraction tool was started";
    EXPECT_EQ(snapshotTree(installedBundle()), before);
    EXPECT_EQ(leftovers(), QStringList{});
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedAfterVerification,
                         ::testing::Values(
                             // The other user's move in a temporary folder they control.
                             ChangeCase{"RenamedOver",
                                        [](InstallFixture&, const QString& zip, const QString& evil) {
                                            ASSERT_TRUE(QFile::remove(zip));
                                            ASSERT_TRUE(QFile::rename(evil, zip));
                                        }},
                             // The same file rewritten with other bytes of the same size, its modification time put
                             // back: only the status change time tells.
                             ChangeCase{"RewrittenInPlaceWithSizeAndTimeKept",
                                        [](InstallFixture&, const QString& zip, const QString& evil) {
                                            struct stat original {};
                                            ASSERT_EQ(stat(QFile::encodeName(zip).constData(), &original), 0);
                                            QFile in(evil), out(zip);
                                            ASSERT_TRUE(in.open(QIODevice::ReadOnly) && out.open(QIODevice::ReadWrite));
                                            out.write(in.readAll());
                                            out.close();
                                            const struct timespec times[2] = {original.st_atim, original.st_mtim};
                                            ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(zip).constData(), times, 0),
                                                      0);
                                        }},
                             ChangeCase{"ReplacedByALinkToAnother",
                                        [](InstallFixture&, const QString& zip, const QString& evil) {
                                            ASSERT_TRUE(QFile::remove(zip));
                                            ASSERT_TRUE(QFile::link(evil, zip));
                                        }},
                             ChangeCase{"AnotherFileWasVerified",
                                        [](InstallFixture& f, const QString&, const QString& evil) { f.verify(evil); }},
                             ChangeCase{"NothingWasVerified", [](InstallFixture& f, const QString&,
                                                                 const QString&) { f.verifiedIdentity.reset(); }}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// The name is made to show another file just as the tool starts (a bind mount leaves the verified file
// itself untouched): the tool still reads the verified file, through the descriptor it was handed.
TEST_F(Install, TheToolReadsTheVerifiedFileWhateverTheNameShowsWhenItStarts) {
    if (!isRoot()) GTEST_SKIP() << "bind mounts need root";
    const QString zip = archive(QStringLiteral("release.zip"), bundleEntries());
    const QString evil = archive(QStringLiteral("evil.zip"), bundleEntries(QStringLiteral("kelpa.app"), "EVI"));
    bool mounted = false;
    processes->beforeRun = [&] {
        mounted = QProcess::execute(QStringLiteral("mount"), {QStringLiteral("--bind"), evil, zip}) == 0;
    };
    const auto result = install(zip);
    if (mounted) QProcess::execute(QStringLiteral("umount"), {zip});
    ASSERT_TRUE(mounted);

    EXPECT_EQ(describe(result), "ok");
    EXPECT_EQ(versionOf(installedBundle()), QStringLiteral("new"));
    EXPECT_EQ(leftovers(), QStringList{});
}

}  // namespace
}  // namespace kelpa::test
