// Archives that try to write outside the extraction folder, archives that are not archives, and
// names built to break a command line: nothing lands outside, nothing is run, nothing is left.
#include "InstallFixture.h"

#include <QDir>
#include <QFile>

namespace kelpa::test {
namespace {

struct BadArchive {
    const char* name;
    std::function<std::vector<ZipEntry>(InstallFixture&)> entries;
    std::string expected;
    // Whether the archive is cut off after this many bytes; 0 keeps it whole.
    qint64 truncateTo = 0;
};

class BadInput : public InstallFixture, public ::testing::WithParamInterface<BadArchive> {};

TEST_P(BadInput, WritesNothingOutsideAndLeavesNothing) {
    installPreviousVersion();
    const TreeSnapshot previous = snapshotTree(installedBundle());
    const TreeSnapshot outsideBefore = outside();
    const TreeSnapshot temporaryBefore = snapshotTree(dependencies.temporaryDirectory.path());
    QString zip = archive(QStringLiteral("release.zip"), GetParam().entries(*this));
    if (GetParam().truncateTo > 0) {
        ASSERT_TRUE(QFile::resize(zip, GetParam().truncateTo));
    }

    const auto result = install(zip);

    EXPECT_EQ(describe(result), GetParam().expected);
    EXPECT_EQ(outside(), outsideBefore);
    EXPECT_EQ(snapshotTree(dependencies.temporaryDirectory.path()), temporaryBefore);
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("evil"))));
    EXPECT_EQ(leftovers(), QStringList{});
    if (result) {
        EXPECT_EQ(snapshotTree(installedBundle()).value(QStringLiteral("Contents/Resources/version.txt")),
                  QStringLiteral("file 600 new"));
    } else {
        EXPECT_EQ(snapshotTree(installedBundle()), previous) << "the previous installation stays intact";
    }
}

std::vector<ZipEntry> withExtra(std::vector<ZipEntry> extra) {
    auto entries = bundleEntries();
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

INSTANTIATE_TEST_SUITE_P(
    Archives, BadInput,
    ::testing::Values(
        BadArchive{"ParentFolderEntry",
                   [](InstallFixture&) {
                       return withExtra({ZipEntry::file(QStringLiteral("../evil"), "evil"),
                                         ZipEntry::file(QStringLiteral("../../evil"), "evil")});
                   },
                   "extractionFailed"},
        // A leading slash is dropped by the tool: the entry lands inside the extraction folder, where it
        // goes away with it, and the bundle beside it installs.
        BadArchive{"AbsoluteEntry",
                   [](InstallFixture& f) {
                       return withExtra({ZipEntry::file(f.path(QStringLiteral("outside/evil")), "evil"),
                                         ZipEntry::file(QStringLiteral("/abs/evil"), "evil")});
                   },
                   "ok"},
        BadArchive{"FileWrittenThroughALinkPointingOut",
                   [](InstallFixture& f) {
                       return withExtra({ZipEntry::link(QStringLiteral("kelpa.app/Contents/out"),
                                                        QFile::encodeName(f.path(QStringLiteral("outside")))),
                                         ZipEntry::file(QStringLiteral("kelpa.app/Contents/out/evil"), "evil")});
                   },
                   "extractionFailed"},
        BadArchive{"RelativeLinkPointingOut",
                   [](InstallFixture&) {
                       return withExtra({ZipEntry::link(QStringLiteral("up"), "../../outside"),
                                         ZipEntry::file(QStringLiteral("up/evil"), "evil")});
                   },
                   "extractionFailed"},
        BadArchive{"TopLevelBundleIsALink",
                   [](InstallFixture& f) {
                       return std::vector<ZipEntry>{ZipEntry::link(
                           QStringLiteral("kelpa.app"), QFile::encodeName(f.path(QStringLiteral("outside"))))};
                   },
                   "extractionFailed"},
        BadArchive{"Truncated",
                   [](InstallFixture&) {
                       auto entries = bundleEntries();
                       entries.push_back(ZipEntry::file(QStringLiteral("kelpa.app/Contents/Resources/padding"),
                                                        QByteArray(4096, 'x')));
                       return entries;
                   },
                   "extractionFailed", 700}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Names that a shell would split, expand or read as an option, in the bundle's name and in the
// temporary folder's path. They travel as single arguments: on the plain path, and through the
// elevated copy, where a shell would have run them.
const QStringList hostileNames{
    QStringLiteral("with spaces"),
    QStringLiteral("single ' quote"),
    QStringLiteral("double \" quote"),
    QStringLiteral("back\\slash \\\" \\'"),
    QStringLiteral("$(touch PWNED) `touch PWNED` ;touch PWNED"),
    QStringLiteral("new\nline"),
    QStringLiteral("-rf --leading-dash"),
};

class HostileNames : public InstallFixture, public ::testing::WithParamInterface<QString> {
protected:
    void expectInstalled() {
        EXPECT_EQ(snapshotTree(installedBundle()).value(QStringLiteral("Contents/Resources/version.txt")),
                  QStringLiteral("file 600 new"));
        EXPECT_EQ(leftovers(), QStringList{});
        for (const auto& folder :
             {m_root.path(), dependencies.temporaryDirectory.path(), QDir::currentPath(), QStringLiteral("/")}) {
            EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/PWNED"))) << folder.toStdString();
        }
    }
};

TEST_P(HostileNames, ReachNoShell) {
    const QString name = GetParam();
    dependencies.temporaryDirectory = path(QStringLiteral("tmp/") + name);
    ASSERT_TRUE(ensurePrivateFolder(dependencies.temporaryDirectory.path()).ok());
    ASSERT_EQ(describe(install(archive(QStringLiteral("release.zip"), bundleEntries(name + QStringLiteral(".app"))))),
              "ok");
    expectInstalled();
}

TEST_P(HostileNames, ReachNoShellThroughTheElevatedCopy) {
    if (!isRoot()) GTEST_SKIP() << "switching users needs root";
    const QString name = GetParam();
    dependencies.temporaryDirectory = path(QStringLiteral("tmp/") + name);
    ASSERT_TRUE(ensurePrivateFolder(dependencies.temporaryDirectory.path()).ok());
    const QString zip = archive(QStringLiteral("release.zip"), bundleEntries(name + QStringLiteral(".app")));
    // Readable for the unprivileged user, the applications folder still root's alone.
    for (const auto& folder : {m_root.path(), path(QStringLiteral("tmp"))}) {
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                                          QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup);
    }
    // The private folder is the unprivileged user's own.
    ASSERT_EQ(chown(QFile::encodeName(dependencies.temporaryDirectory.path()).constData(), AsUnprivilegedUser::id,
                    AsUnprivilegedUser::id),
              0);
    {
        AsUnprivilegedUser user;
        ASSERT_EQ(describe(install(zip)), "ok");
    }
    EXPECT_EQ(elevation->calls(), 1);
    expectInstalled();
}

INSTANTIATE_TEST_SUITE_P(Names, HostileNames, ::testing::ValuesIn(hostileNames));

}  // namespace
}  // namespace kelpa::test
