/*
 * Checks how the disk-image tool's property list is turned into attached images with their
 * entities. The tests keep three outcomes apart: output that cannot be used gives no listing at
 * all, a valid list without images gives an empty listing, and an image lacking its keys is
 * dropped while its neighbours stay. Expected values are built with a small helper and compared as
 * whole lists, so order counts as well as content.
 */
#include "platform/DiskImageInfoPlist.h"

#include "testing/PropertyListText.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace kelpa;
using kelpa::test::plist;

namespace {

// Leaving out the mount point gives an absent value, not an empty text, which is how an entity
// that is not mounted is expected to look.
DiskImageEntity entity(const char* dev, std::optional<const char*> mountPoint = std::nullopt) {
    return DiskImageEntity{QString::fromUtf8(dev),
                           mountPoint ? std::optional<QString>(QString::fromUtf8(*mountPoint)) : std::nullopt};
}

}  // namespace

TEST(DiskImageInfoPlist, ReadsTheToolsListingInOrder) {
    // The macro must expand to a string literal, because it is joined to the file name after it at
    // compile time.
    QFile fixture(QStringLiteral(KELPA_PLATFORM_FIXTURES "/disk-image-info.plist"));
    ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
    const auto images = readDiskImageInfoPlist(fixture.readAll());
    ASSERT_TRUE(images);
    // The first image has two entities, and only the second of them is mounted. The ampersand in
    // the second path has to arrive as a plain character, although XML requires it to be escaped.
    EXPECT_EQ(*images, (QList<AttachedDiskImage>{
                           {QStringLiteral("/Users/sam/Downloads/kelpa-installer-Spring24.dmg"),
                            {entity("/dev/disk4"), entity("/dev/disk4s1", "/Volumes/Kelpa Installer")}},
                           {QStringLiteral("/Users/sam/Desktop/Notes & Things.sparseimage"), {entity("/dev/disk5")}},
                       }));
}

TEST(DiskImageInfoPlist, UnusableOutputGivesNoListing) {
    // In the last case the first image is complete, yet the string beside it rejects the whole
    // listing. That is stricter than for a dictionary that merely lacks a key, which the next test
    // covers.
    const struct {
        const char* name;
        QByteArray text;
    } cases[] = {
        {"empty output", QByteArray()},
        {"not a property list", QByteArrayLiteral("hdiutil: info failed - no such device\n")},
        {"truncated", plist("<dict><key>images</key><array><dict>")},
        {"top level is an array", plist("<array><dict/></array>")},
        {"no images key", plist("<dict><key>framework</key><string>1</string></dict>")},
        {"images is not an array", plist("<dict><key>images</key><dict/></dict>")},
        {"images holds a non-dictionary",
         plist("<dict><key>images</key><array><dict><key>image-path</key><string>/a.dmg</string>"
               "<key>system-entities</key><array/></dict><string>x</string></array></dict>")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This tests for an absent result; an empty listing would count as present and fail here.
        EXPECT_FALSE(readDiskImageInfoPlist(c.text));
    }
}

// Images without a path text or without an entity array of dictionaries are left out; the rest
// stay, in order. Entity values that are not text count as absent.
TEST(DiskImageInfoPlist, SkipsImagesThatLackTheirKeys) {
    // The first image has no path, /b.dmg has no entities key, and the third has a number as its
    // path. /c.dmg goes because one element of its array is a string, although the empty
    // dictionary before it would be acceptable. An empty array is enough to keep /e.dmg.
    const auto images = readDiskImageInfoPlist(plist(R"(<dict><key>images</key><array>
  <dict><key>system-entities</key><array><dict><key>mount-point</key><string>/Volumes/A</string></dict></array></dict>
  <dict><key>image-path</key><string>/b.dmg</string></dict>
  <dict><key>image-path</key><integer>3</integer><key>system-entities</key><array/></dict>
  <dict><key>image-path</key><string>/c.dmg</string>
        <key>system-entities</key><array><dict/><string>not a dictionary</string></array></dict>
  <dict><key>image-path</key><string>/d.dmg</string>
        <key>system-entities</key><array>
          <dict><key>dev-entry</key><string>/dev/disk6</string><key>mount-point</key><integer>7</integer></dict>
          <dict><key>mount-point</key><string>/Volumes/Kelpa Installer 1</string></dict>
        </array></dict>
  <dict><key>image-path</key><string>/e.dmg</string><key>system-entities</key><array/></dict>
</array></dict>)"));
    ASSERT_TRUE(images);
    // The number given as mount point for /dev/disk6 becomes an absent one, and the missing
    // dev-entry of the second entity is expected as an empty text. Neither costs /d.dmg its place.
    EXPECT_EQ(*images, (QList<AttachedDiskImage>{
                           {QStringLiteral("/d.dmg"), {entity("/dev/disk6"), entity("", "/Volumes/Kelpa Installer 1")}},
                           {QStringLiteral("/e.dmg"), {}},
                       }));
}

TEST(DiskImageInfoPlist, NoAttachedImagesIsAnEmptyListing) {
    const auto images = readDiskImageInfoPlist(plist("<dict><key>images</key><array/></dict>"));
    // The result must be present before it is looked into: no images attached is a valid answer,
    // unlike unusable output.
    ASSERT_TRUE(images);
    EXPECT_TRUE(images->isEmpty());
}
