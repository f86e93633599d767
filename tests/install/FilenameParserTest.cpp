/*
 * Checks how a campaign code is recovered from the disk image an installer was started from. The
 * parser takes the bundle's folder name, looks for attached images with a mount point containing
 * that name, and reads the code from the image's file name. FixedListing stands in for the
 * system's list of images, and LogCapture records what the parser logs, so the tests pin both the
 * result and the steps taken to reach it. The small builders above the tests keep the image lists
 * readable. The log sink is shared by the whole process, so each test that checks lines creates
 * its capture before calling the parser.
 */
#include "install/FilenameParser.h"

#include "flow/FlowEnvironment.h"
#include "platform/MainBundle.h"
#include "support/Log.h"

#include <QStringList>

#include <gtest/gtest.h>

using namespace kelpa;

namespace {

// A listing that answers what the test gives it.
class FixedListing final : public DiskImageListing {
public:
    // An absent optional means the listing itself could not be had, while an empty list means that
    // no image is attached. The tests pass both.
    explicit FixedListing(std::optional<QList<AttachedDiskImage>> images) : m_images(std::move(images)) {}
    std::optional<QList<AttachedDiskImage>> attachedImages() const override { return m_images; }

private:
    std::optional<QList<AttachedDiskImage>> m_images;
};

// Collects the lines of the "FilenameParser" category while it lives.
class LogCapture {
public:
    // The sink holds a pointer to this object, so the capture must stay where it was created. A
    // copy would receive no lines, and its destructor would remove the sink from under the
    // original.
    LogCapture() {
        setLogSinkForTesting([this](const QString& message, const QString& category) {
            if (category == QLatin1String("FilenameParser"))
                lines.append(message);
            else
                other.append(category);
        });
    }
    ~LogCapture() { setLogSinkForTesting({}); }
    QStringList lines;
    // Holds only the category names of foreign messages, enough to show that nothing was logged
    // elsewhere.
    QStringList other;
};

// Every mounted entity gets the same device, so only the mount point can tell two of them apart.
DiskImageEntity mounted(const char* mountPoint) {
    return DiskImageEntity{QStringLiteral("/dev/disk4s1"), QString::fromUtf8(mountPoint)};
}
// An attached entity without a mount point, such as the whole disk beside its volume. The parser
// has to pass over it.
DiskImageEntity unmounted() {
    return DiskImageEntity{QStringLiteral("/dev/disk4"), std::nullopt};
}

AttachedDiskImage image(const char* path, QList<DiskImageEntity> entities) {
    return AttachedDiskImage{QString::fromUtf8(path), std::move(entities)};
}

// Default bundle for the parsers below. Its name, "Kelpa Installer", is the text a mount point has
// to contain.
const QString installerBundle = QStringLiteral("/Volumes/Kelpa Installer/Kelpa Installer.app");

FilenameParser parserFor(std::optional<QList<AttachedDiskImage>> images, QString bundle = installerBundle) {
    return FilenameParser(std::move(bundle), std::make_shared<FixedListing>(std::move(images)));
}

QStringList qsl(std::initializer_list<const char*> texts) {
    QStringList list;
    for (const char* text : texts) list.append(QString::fromUtf8(text));
    return list;
}

}  // namespace

// At least one letter or digit must follow the prefix, so "kelpa-installer-.dmg" gives nothing.
// The extension plays no part: "kelpa-installer-X1" has none and still gives "X1".
TEST(FilenameParser, CampaignInFileNameFollowsThePattern) {
    const struct {
        const char* fileName;
        std::optional<const char*> code;
    } cases[] = {
        {"kelpa-installer-Spring24.dmg", "Spring24"},
        {"kelpa-installer-ab_cd.dmg", "ab"},  // the code ends at the first other character
        {"kelpa-installer-X1", "X1"},
        {"kelpa-installer-a-b.img", "a"},
        {"Kelpa-installer-x1.dmg", std::nullopt},     // case-sensitive
        {"my-kelpa-installer-x1.dmg", std::nullopt},  // anchored at the start
        {"kelpa-installer-.dmg", std::nullopt},
        {"kelpa-installer-\xc3\x84x.dmg", std::nullopt},  // letters are ASCII only
        {"x\nkelpa-installer-ab.dmg", std::nullopt},      // the start of the name, not of a line
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileName);
        const auto code = FilenameParser::campaignInFileName(QString::fromUtf8(c.fileName));
        // Presence is asserted first, so the dereference of c.code below is reached only when the
        // table holds a code.
        ASSERT_EQ(code.has_value(), c.code.has_value());
        if (code) {
            EXPECT_EQ(code->toStdString(), *c.code);
        }
    }
}

// Only the last extension goes, so "Kelpa.Installer.app" keeps its inner dot. A trailing slash
// does not make the name empty, and a folder without an extension keeps its full name.
TEST(FilenameParser, BundleNameIsTheBundleFolderWithoutItsExtension) {
    const struct {
        const char* bundlePath;
        const char* name;
    } cases[] = {
        {"/Volumes/Kelpa Installer/Kelpa Installer.app", "Kelpa Installer"},
        {"/Volumes/Kelpa Installer/Kelpa Installer.app/", "Kelpa Installer"},
        {"/tmp/Kelpa.Installer.app", "Kelpa.Installer"},
        {"/usr/local/bin", "bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundlePath);
        EXPECT_EQ(FilenameParser::bundleName(QString::fromUtf8(c.bundlePath)).toStdString(), c.name);
    }
}

// Inside an .app folder the bundle lies three levels above the program; otherwise the program's
// own folder is taken. The ".." case shows that the path is normalised before levels are counted.
TEST(FilenameParser, BundlePathIsDerivedFromTheProgramPath) {
    const struct {
        const char* executable;
        const char* bundle;
    } cases[] = {
        {"/Volumes/Kelpa Installer/Kelpa Installer.app/Contents/MacOS/kelpa-installer",
         "/Volumes/Kelpa Installer/Kelpa Installer.app"},
        {"/media/x/Kelpa Installer.app/Contents/MacOS/../MacOS/kelpa-installer", "/media/x/Kelpa Installer.app"},
        {"/opt/kelpa/Contents/MacOS/kelpa-installer", "/opt/kelpa/Contents/MacOS"},  // not an .app folder
        {"/usr/bin/kelpa-installer", "/usr/bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        EXPECT_EQ(bundlePathForExecutable(QString::fromUtf8(c.executable)).toStdString(), c.bundle);
    }
}

TEST(FilenameParser, UpperCaseCodeIsLoggedAsWrittenAndReturnedInLowerCase) {
    LogCapture log;
    // The entity without a mount point comes first, so the match depends on the search going on to
    // the second entity.
    const auto parser = parserFor(QList{
        image("/Users/u/Downloads/kelpa-installer-Spring24.dmg", {unmounted(), mounted("/Volumes/Kelpa Installer")})});
    EXPECT_EQ(parser.detectCampaignID(), QStringLiteral("spring24"));
    EXPECT_EQ(log.lines,
              qsl({"bundleName: Kelpa Installer", "imagePath: /Users/u/Downloads/kelpa-installer-Spring24.dmg",
                   "volumeMount: /Volumes/Kelpa Installer", "campaignID: Spring24"}));
    EXPECT_TRUE(log.other.isEmpty());
}

// Both images hold the bundle name; the first listed does not fit the pattern, so the second gives
// the campaign. A mount point that merely contains the name counts.
TEST(FilenameParser, FirstMatchingImageWhoseFileNameFitsGivesTheCampaign) {
    LogCapture log;
    const auto parser = parserFor(QList{
        image("/tmp/other.dmg", {mounted("/Volumes/Elsewhere")}),
        image("/tmp/copy-of-installer.dmg", {mounted("/Volumes/Kelpa Installer")}),
        image("/tmp/kelpa-installer-Fall1.dmg", {mounted("/Volumes/Kelpa Installer 1")}),
        image("/tmp/kelpa-installer-Late2.dmg", {mounted("/Volumes/Kelpa Installer 2")}),
    });
    EXPECT_EQ(parser.detectCampaignID(), QStringLiteral("fall1"));
    // Elsewhere adds no line because its mount point lacks the name. Late2 would fit too, but its
    // absence shows that the search stops at Fall1.
    EXPECT_EQ(log.lines, qsl({"bundleName: Kelpa Installer", "imagePath: /tmp/copy-of-installer.dmg",
                              "volumeMount: /Volumes/Kelpa Installer", "imagePath: /tmp/kelpa-installer-Fall1.dmg",
                              "volumeMount: /Volumes/Kelpa Installer 1", "campaignID: Fall1"}));
}

TEST(FilenameParser, MountedImagesTakesTheFirstFittingMountPointOfEachImage) {
    const auto parser = parserFor(QList{
        image("/a.dmg", {unmounted(), mounted("/Volumes/Data"), mounted("/Volumes/Kelpa Installer"),
                         mounted("/Volumes/Kelpa Installer 2")}),
        image("/b.dmg", {mounted("/Volumes/kelpa installer")}),  // case-sensitive
        image("/c.dmg", {}),
        image("/d.dmg", {unmounted(), mounted("/mnt/x/Kelpa Installer/y")}),
    });
    const auto matches = parser.mountedImages(QStringLiteral("Kelpa Installer"));
    ASSERT_TRUE(matches);
    // One match per image: /a.dmg is listed once although two of its mount points fit. The extra
    // parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(*matches, (QList<FilenameParser::ImageMatch>{
                            {QStringLiteral("/a.dmg"), QStringLiteral("/Volumes/Kelpa Installer")},
                            {QStringLiteral("/d.dmg"), QStringLiteral("/mnt/x/Kelpa Installer/y")}}));
    // No match gives an empty optional, not an empty list.
    EXPECT_FALSE(parser.mountedImages(QStringLiteral("Nothing Here")));
}

// Not started from an image (or copied out of it), no images at all, or no listing: no campaign,
// and the flow falls back to "direct". A matching image without a fitting name adds no line.
TEST(FilenameParser, NoMatchingImageGivesNoCampaign) {
    // In the first case the image's file name contains "kelpa", but its mount point has only
    // "Kelpa". Nothing matches, because the bundle name is compared with mount points,
    // case-sensitively, and not with image paths.
    const struct {
        const char* name;
        std::optional<QList<AttachedDiskImage>> images;
        QStringList lines;
    } cases[] = {
        {"copied out of the image", QList{image("/tmp/kelpa-installer-A1.dmg", {mounted("/Volumes/Kelpa Installer")})},
         qsl({"bundleName: kelpa", "imageInfo not found for bundleName: kelpa"})},
        {"no images", QList<AttachedDiskImage>{},
         qsl({"bundleName: kelpa", "imageInfo not found for bundleName: kelpa"})},
        {"no listing", std::nullopt, qsl({"bundleName: kelpa", "imageInfo not found for bundleName: kelpa"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, since lines would otherwise pile up from one case to the
        // next.
        LogCapture log;
        EXPECT_FALSE(parserFor(c.images, QStringLiteral("/Applications/kelpa.app")).detectCampaignID());
        EXPECT_EQ(log.lines, c.lines);
    }
    LogCapture log;
    EXPECT_FALSE(parserFor(QList{image("/tmp/plain.dmg", {mounted("/Volumes/Kelpa Installer")})}).detectCampaignID());
    EXPECT_EQ(log.lines, qsl({"bundleName: Kelpa Installer", "imagePath: /tmp/plain.dmg",
                              "volumeMount: /Volumes/Kelpa Installer"}));
}

// The parser is what the flow's environment calls for the campaign.
TEST(FilenameParser, ServesAsTheFlowsCampaignDetection) {
    LogCapture log;
    FlowEnvironment environment;
    const auto parser = parserFor(QList{image("/tmp/kelpa-installer-Q9.dmg", {mounted("/Volumes/Kelpa Installer")})});
    // The lambda holds its own copy of the parser, so the environment does not depend on the local
    // variable.
    environment.detectCampaignID = [parser] { return parser.detectCampaignID(); };
    EXPECT_EQ(environment.detectCampaignID(), QStringLiteral("q9"));
}
