// What the archive's catalog must show before the extraction tool sees it: a ZIP archive (as the tool
// itself would read it) of plain files, folders and links whose declared size fits the free space
// where it is extracted. Refused archives never reach the tool; the previous installation stays.
#include "InstallFixture.h"

#include "install/ZipCatalog.h"
#include "platform/ReadOnlyFile.h"

#include <QFile>

namespace kelpa::test {
namespace {

using Install = InstallFixture;

struct RefusedArchive {
    const char* name;
    std::function<QString(InstallFixture&)> prepare;  // gives the archive path
    std::string expectedPrefix;
};

class Refused : public InstallFixture, public ::testing::WithParamInterface<RefusedArchive> {};

TEST_P(Refused, BeforeTheToolSeesIt) {
    installPreviousVersion();
    const TreeSnapshot before = snapshotTree(installedBundle());
    const QString zip = GetParam().prepare(*this);

    const std::string result = describe(install(zip));

    EXPECT_EQ(result.rfind(GetParam().expectedPrefix, 0), 0u) << result;
    EXPECT_TRUE(processes->calls().empty()) << "the extraction tool was started";
    EXPECT_EQ(snapshotTree(installedBundle()), before);
    EXPECT_EQ(leftovers(), QStringList{});
}

std::vector<ZipEntry> withExtra(std::vector<ZipEntry> extra) {
    auto entries = bundleEntries();
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

INSTANTIATE_TEST_SUITE_P(
    Catalog, Refused,
    ::testing::Values(
        // 20,000 entries over one 64 MiB run: about 1.3 MB on disk, 1.2 TiB declared.
        RefusedArchive{"OverlapBomb",
                       [](InstallFixture& f) {
                           const QString file = f.path(QStringLiteral("bomb.zip"));
                           EXPECT_TRUE(writeOverlapBomb(file, 20000, 64));
                           return file;
                       },
                       "insufficientDiskSpace:"},
        RefusedArchive{
            "CharacterDevice",
            [](InstallFixture& f) {
                return f.archive(
                    QStringLiteral("release.zip"),
                    withExtra({{QStringLiteral("kelpa.app/Contents/tty"), {}, 0666, ZipEntry::Type::characterDevice}}));
            },
            "extractionFailed"},
        // Begins with "PK\x03\x04" like a ZIP archive; the tool would read it as tar.
        RefusedArchive{"TarWhoseFirstMemberIsNamedLikeAZip",
                       [](InstallFixture& f) {
                           const QString file = f.path(QStringLiteral("tar.zip"));
                           EXPECT_TRUE(writeTarNamedLikeZip(file, false));
                           return file;
                       },
                       "extractionFailed"},
        // Begins like a ZIP archive and ends with a real central directory, and is still read as tar by
        // the tool: a check of the ZIP reader alone would pass it.
        RefusedArchive{"TarWithAZipAppended",
                       [](InstallFixture& f) {
                           const QString file = f.path(QStringLiteral("polyglot.zip"));
                           EXPECT_TRUE(writeTarNamedLikeZip(file, true));
                           return file;
                       },
                       "extractionFailed"},
        RefusedArchive{"NoCentralDirectory",
                       [](InstallFixture& f) {
                           const QString file = f.archive(QStringLiteral("release.zip"), bundleEntries());
                           QFile zip(file);
                           EXPECT_TRUE(zip.open(QIODevice::ReadWrite));
                           EXPECT_TRUE(zip.resize(zip.size() - 22));  // the end record goes
                           return file;
                       },
                       "extractionFailed"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The free space of one file system, whatever the path, noting the path asked about.
class FixedSpace final : public FileSystemSpace {
public:
    explicit FixedSpace(qint64 free) : m_free(free) {}
    Result<FileSystemAttributes> attributesOfFileSystem(const QString& path) const override {
        m_asked = path;
        return FileSystemAttributes{m_free};
    }
    qint64 m_free;
    mutable QString m_asked;
};

qint64 declaredSize(const QString& zip) {
    auto file = ReadOnlyFile::open(zip);
    if (!file) return -1;
    auto catalog = readZipCatalog(*file);
    return catalog ? catalog->declaredBytes : -1;
}

// Free space equal to the declared size passes; a byte less is refused. The space asked about is the
// staging folder's, where the files land.
TEST_F(Install, TheDeclaredSizeMustFitTheFreeSpaceWhereTheFilesLand) {
    const QString zip = archive(QStringLiteral("release.zip"), bundleEntries());
    const qint64 declared = declaredSize(zip);
    ASSERT_GT(declared, 0);
    auto exact = std::make_shared<FixedSpace>(declared);
    dependencies.fileSystemSpace = exact;
    EXPECT_EQ(describe(install(zip)), "ok");
    EXPECT_TRUE(exact->m_asked.startsWith(dependencies.applicationsDirectory + QStringLiteral("/.kelpa-staging-")))
        << exact->m_asked.toStdString();

    dependencies.fileSystemSpace = std::make_shared<FixedSpace>(declared - 1);
    EXPECT_EQ(describe(install(zip)), "insufficientDiskSpace:" + std::to_string(declared - 1));
    EXPECT_EQ(processes->calls().size(), 1u);
    EXPECT_EQ(leftovers(), QStringList{});
}

TEST(ZipCatalogOf, ABundleCountsItsEntriesAndSizes) {
    QTemporaryDir dir;
    const QString zip = dir.path() + QStringLiteral("/release.zip");
    ASSERT_TRUE(writeZip(zip, {ZipEntry::directory(QStringLiteral("kelpa.app/")),
                               ZipEntry::file(QStringLiteral("kelpa.app/a"), QByteArray(1000, 'a')),
                               ZipEntry::file(QStringLiteral("kelpa.app/b"), QByteArray(24, 'b')),
                               ZipEntry::link(QStringLiteral("kelpa.app/c"), "a")}));
    auto file = ReadOnlyFile::open(zip);
    ASSERT_TRUE(file);
    auto catalog = readZipCatalog(*file);
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->entries, 4);
    EXPECT_EQ(catalog->declaredBytes, 1000 + 24);  // a link's text is not counted
}

// A bomb on a small file system: refused from its catalog, so not a byte is written there.
TEST_F(Install, ABombOnASmallFileSystemWritesNothing) {
    if (!isRoot()) GTEST_SKIP() << "mounting a small file system needs root";
    SmallFileSystem small(dependencies.applicationsDirectory, QStringLiteral("16m"));
    ASSERT_TRUE(small.mounted());
    const QString zip = path(QStringLiteral("bomb.zip"));
    ASSERT_TRUE(writeOverlapBomb(zip, 100, 64));
    const qint64 used = small.usedBytes();

    const std::string result = describe(install(zip));

    EXPECT_EQ(result.rfind("insufficientDiskSpace:", 0), 0u) << result;
    EXPECT_EQ(small.usedBytes(), used);
    EXPECT_TRUE(processes->calls().empty());
    EXPECT_EQ(leftovers(), QStringList{});
}

}  // namespace
}  // namespace kelpa::test
