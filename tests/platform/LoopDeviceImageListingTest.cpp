/*
 * Builds small copies of the kernel's block-device folder and mount table in temporary directories
 * and checks the list of attached disk images made from them. The lower steps come first: decoding
 * one escaped field, then splitting whole mount lines into device number, source and mount point.
 * The listing tests then join both inputs, so an error in the parsing tests usually explains one
 * further down. The last test leaves the made-up inputs and runs against the machine itself.
 */
#include "platform/linux/LoopDeviceImageListing.h"
#include "platform/linux/MountInfo.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kelpa;

namespace {

// Creates the parent folders first, so a caller can name a nested path in an empty directory. The
// result is false when the open fails or fewer bytes are taken than given.
bool writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// A block-device folder shaped like /sys/block: loop devices with "dev", "loop/backing_file" and
// partition subfolders with "dev" and "partition".
class SysBlockTree {
public:
    QString root() const { return m_dir.path(); }
    // Without a backing file the "loop" folder is still made but stays empty, which is how the
    // tests represent a free device. An empty QByteArray would instead create an empty
    // backing_file.
    void loop(const QString& name, const char* dev, const std::optional<QByteArray>& backingFile) {
        writeFile(m_dir.filePath(name + QStringLiteral("/dev")), QByteArray(dev) + '\n');
        QDir().mkpath(m_dir.filePath(name + QStringLiteral("/loop")));
        if (backingFile) writeFile(m_dir.filePath(name + QStringLiteral("/loop/backing_file")), *backingFile);
    }
    // The "partition" file says 1 whatever the name, so the partition order a test expects cannot
    // come from its content.
    void partition(const QString& loop, const QString& name, const char* dev) {
        writeFile(m_dir.filePath(loop + QLatin1Char('/') + name + QStringLiteral("/dev")), QByteArray(dev) + '\n');
        writeFile(m_dir.filePath(loop + QLatin1Char('/') + name + QStringLiteral("/partition")), "1\n");
    }
    void other(const QString& name, const char* dev) { writeFile(m_dir.filePath(name + QStringLiteral("/dev")), dev); }

private:
    // The tree is deleted with this object, so it must outlive every listing that reads from
    // root().
    QTemporaryDir m_dir;
};

// Leaving out the mount point gives an entity with no value there, which is not equal to one
// holding an empty path.
DiskImageEntity entity(const char* dev, std::optional<const char*> mountPoint = std::nullopt) {
    return DiskImageEntity{QString::fromUtf8(dev),
                           mountPoint ? std::optional<QString>(QString::fromUtf8(*mountPoint)) : std::nullopt};
}

}  // namespace

TEST(MountInfo, DecodesTheKernelsOctalEscapes) {
    // The doubled backslashes are C++ spelling: the first field holds \040, and octal 40 is 32, a
    // space. Decoding is a single pass, so \134040 becomes a backslash followed by 040 and is not
    // decoded again. A backslash without three octal digits after it stays as written. \303\251
    // are the bytes C3 A9, so bytes must be joined before they are read as UTF-8.
    const struct {
        QByteArray field;
        QString decoded;
    } cases[] = {
        {"/media/Kelpa\\040Installer", QStringLiteral("/media/Kelpa Installer")},
        {"/a\\011b\\012c", QStringLiteral("/a\tb\nc")},
        {"/back\\134slash\\134040", QStringLiteral("/back\\slash\\040")},  // an escaped backslash stays one
        {"/not\\08octal\\x", QStringLiteral("/not\\08octal\\x")},
        {"/short\\04", QStringLiteral("/short\\04")},
        {"/caf\\303\\251 \xc3\xa9", QStringLiteral("/caf\u00e9 \u00e9")},  // UTF-8 bytes, escaped or not
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field.toStdString());
        EXPECT_EQ(linux_mounts::unescapeMountField(c.field), c.decoded);
    }
}

TEST(MountInfo, ReadsDeviceSourceAndMountPointOfEveryLine) {
    // The lines carry two, one or no optional fields before the lone "-", so the source can't be
    // found by counting from the start. The last two lines give no entry: one lacks the fields,
    // the other has no numeric device number.
    const QByteArray text =
        "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
        "36 35 7:0 / /media/Kelpa\\040Installer rw,relatime shared:7 master:1 - ext2 /dev/loop0 rw\n"
        "37 35 259:3 /sub /mnt/bind rw - vfat /dev/loop1p1 rw,fmask=0022\n"
        "broken line\n"
        "38 35 x:y / /bad rw - ext4 /dev/sda rw\n";
    const auto entries = linux_mounts::parseMountInfo(text);
    // Stops the test here on a wrong count, since the checks below index up to entry 2.
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries[1].major, 7u);
    EXPECT_EQ(entries[1].minor, 0u);
    EXPECT_EQ(entries[1].source, QStringLiteral("/dev/loop0"));
    EXPECT_EQ(entries[1].mountPoint, QStringLiteral("/media/Kelpa Installer"));
    EXPECT_EQ(entries[2].major, 259u);
    EXPECT_EQ(entries[2].source, QStringLiteral("/dev/loop1p1"));
    EXPECT_EQ(entries[2].mountPoint, QStringLiteral("/mnt/bind"));
}

// Loop devices in number order (loop10 after loop2), free ones left out, other disks ignored; each
// device and then its partitions in number order, joined with every mount of theirs.
TEST(LoopDeviceImageListing, JoinsLoopDevicesAndPartitionsWithTheirMounts) {
    SysBlockTree sys;
    sys.other(QStringLiteral("vda"), "254:0");
    sys.loop(QStringLiteral("loop0"), "7:0", QByteArray("/srv/images/kelpa-installer-Spring24.img\n"));
    sys.loop(QStringLiteral("loop1"), "7:1", std::nullopt);  // free
    sys.loop(QStringLiteral("loop2"), "7:2", QByteArray("/srv/images/with space/p.img\n"));
    // Made in the order 10, 2, 1. Sorting by text would put loop2p10 before loop2p2, so the
    // expected order needs the numbers compared.
    sys.partition(QStringLiteral("loop2"), QStringLiteral("loop2p10"), "259:9");
    sys.partition(QStringLiteral("loop2"), QStringLiteral("loop2p2"), "259:1");
    sys.partition(QStringLiteral("loop2"), QStringLiteral("loop2p1"), "259:0");
    sys.loop(QStringLiteral("loop10"), "7:10", QByteArray("/srv/btrfs.img\n"));

    QTemporaryDir dir;
    const QString mountInfo = dir.filePath(QStringLiteral("mountinfo"));
    ASSERT_TRUE(writeFile(mountInfo,
                          "21 1 254:0 / / rw - ext4 /dev/vda rw\n"
                          "40 21 7:0 / /media/Kelpa\\040Installer rw - ext2 /dev/loop0 rw\n"
                          "41 21 259:1 / /mnt/two rw - vfat /dev/loop2p2 rw\n"
                          "42 21 7:0 /sub /mnt/bind\\040of\\040it rw - ext2 /dev/loop0 rw\n"
                          "43 21 0:57 / /mnt/btrfs rw - btrfs /dev/loop10 rw\n"));

    // The btrfs line has device number 0:57, not loop10's 7:10, so that mount can be joined only
    // through its source /dev/loop10. The two 7:0 lines must both be kept.
    const LoopDeviceImageListing listing(sys.root(), mountInfo);
    const auto images = listing.attachedImages();
    ASSERT_TRUE(images);
    // A device mounted twice appears twice, in the order of the mount table, and one without a
    // mount appears once with no mount point. The line end of backing_file is gone from the paths,
    // while the space inside one is kept.
    EXPECT_EQ(*images, (QList<AttachedDiskImage>{
                           {QStringLiteral("/srv/images/kelpa-installer-Spring24.img"),
                            {entity("/dev/loop0", "/media/Kelpa Installer"), entity("/dev/loop0", "/mnt/bind of it")}},
                           {QStringLiteral("/srv/images/with space/p.img"),
                            {entity("/dev/loop2"), entity("/dev/loop2p1"), entity("/dev/loop2p2", "/mnt/two"),
                             entity("/dev/loop2p10")}},
                           {QStringLiteral("/srv/btrfs.img"), {entity("/dev/loop10", "/mnt/btrfs")}},
                       }));
}

TEST(LoopDeviceImageListing, UnreadableSystemTablesGiveNoListing) {
    SysBlockTree sys;
    QTemporaryDir dir;
    ASSERT_TRUE(writeFile(dir.filePath(QStringLiteral("mountinfo")), "21 1 254:0 / / rw - ext4 /dev/vda rw\n"));
    // One input is missing at a time while the other is present, so each failure has a single
    // cause. With both present and no devices the result is an empty list, which callers can tell
    // apart from no listing.
    EXPECT_FALSE(
        LoopDeviceImageListing(dir.filePath(QStringLiteral("no-sys")), dir.filePath(QStringLiteral("mountinfo")))
            .attachedImages());
    EXPECT_FALSE(LoopDeviceImageListing(sys.root(), dir.filePath(QStringLiteral("no-mountinfo"))).attachedImages());
    const auto none = LoopDeviceImageListing(sys.root(), dir.filePath(QStringLiteral("mountinfo"))).attachedImages();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->isEmpty());
}

// The running system's listing reads the real tables (whatever is attached here).
TEST(LoopDeviceImageListing, ReadsTheRunningSystem) {
    // Checks only that the listing succeeds, since its content depends on the machine.
    EXPECT_TRUE(systemDiskImageListing()->attachedImages());
}
