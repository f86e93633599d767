#include "platform/DiskImageToolListing.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kelpa;

namespace {

// A stand-in for the disk-image tool: a shell script that records its arguments and runs the body.
QString writeTool(const QTemporaryDir& dir, const QByteArray& body) {
    const QString path = dir.filePath(QStringLiteral("disk-image-tool"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return {};
    file.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/arguments\"\n" + body + '\n');
    file.close();
    file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    return path;
}

}  // namespace

// More output than a pipe holds (several MiB in a key that is ignored), and a failing exit status,
// which is not examined.
TEST(DiskImageToolListing, ReadsTheWholeOutputOfTheTool) {
    QTemporaryDir dir;
    const QString listing = dir.filePath(QStringLiteral("listing.plist"));
    {
        QFile file(listing);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>framework</key><string>");
        file.write(QByteArray(4 * 1024 * 1024, 'x'));
        file.write(
            "</string><key>images</key><array><dict><key>image-path</key><string>/tmp/kelpa-installer-Big1.dmg"
            "</string><key>system-entities</key><array><dict><key>dev-entry</key><string>/dev/disk9s1</string>"
            "<key>mount-point</key><string>/Volumes/Kelpa Installer</string></dict></array></dict></array>"
            "</dict></plist>\n");
    }
    const QString tool = writeTool(dir, "cat '" + listing.toUtf8() + "'\nexit 3");
    const auto images = DiskImageToolListing(tool, {QStringLiteral("info"), QStringLiteral("-plist")}).attachedImages();
    ASSERT_TRUE(images);
    EXPECT_EQ(
        *images,
        (QList<AttachedDiskImage>{{QStringLiteral("/tmp/kelpa-installer-Big1.dmg"),
                                   {{QStringLiteral("/dev/disk9s1"), QStringLiteral("/Volumes/Kelpa Installer")}}}}));
    QFile arguments(dir.filePath(QStringLiteral("arguments")));
    ASSERT_TRUE(arguments.open(QIODevice::ReadOnly));
    EXPECT_EQ(arguments.readAll(), QByteArray("info\n-plist\n"));
}

TEST(DiskImageToolListing, NoListingWhenTheToolIsMissingOrSaysNothingUsable) {
    QTemporaryDir dir;
    EXPECT_FALSE(DiskImageToolListing(dir.filePath(QStringLiteral("absent")), {}).attachedImages());
    EXPECT_FALSE(DiskImageToolListing(writeTool(dir, "echo 'hdiutil: info: failed'"), {}).attachedImages());
}

// A tool that never ends is killed at the time limit instead of holding the caller for ever.
TEST(DiskImageToolListing, ToolThatDoesNotEndIsKilledAtTheTimeLimit) {
    QTemporaryDir dir;
    const QString tool = writeTool(dir, "exec tail -f /dev/null");
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_FALSE(DiskImageToolListing(tool, {}, std::chrono::milliseconds(300)).attachedImages());
    EXPECT_LT(elapsed.elapsed(), 20000);
}
