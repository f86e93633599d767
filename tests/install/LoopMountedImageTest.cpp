// The campaign read from a real disk image: an image file attached to a loop device and mounted at
// a folder whose path holds the installer's bundle name, found through the system's listing.
// Needs root (losetup, mount); skips itself otherwise.
#include "install/FilenameParser.h"

#include "support/Log.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <unistd.h>

using namespace kelpa;

namespace {

struct Run {
    bool ok = false;
    QString output;
};

Run run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool finished = process.waitForFinished(30000);
    const QString output = QString::fromLocal8Bit(process.readAll()).trimmed();
    return Run{finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, output};
}

QString missingPrerequisite() {
    if (geteuid() != 0) return QStringLiteral("needs root (losetup, mount)");
    if (!QFileInfo::exists(QStringLiteral("/dev/loop-control"))) return QStringLiteral("no loop devices here");
    for (const char* tool : {"losetup", "mount", "umount", "mkfs.ext2", "partx"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            return QStringLiteral("needs ") + QString::fromLatin1(tool);
        }
    }
    return {};
}

// Waits, with a bound, until the path exists (device nodes appear shortly after the kernel adds
// the device).
bool waitForPath(const QString& path) {
    const QDeadlineTimer deadline(10000);
    while (!QFileInfo::exists(path)) {
        if (deadline.hasExpired()) return false;
        QThread::yieldCurrentThread();
    }
    return true;
}

// One image file on a loop device, mounted; unmounted and detached again when it goes away,
// whatever happened in between.
class MountedImage {
public:
    ~MountedImage() {
        if (m_mounted) run(QStringLiteral("umount"), {m_mountPoint});
        if (!m_device.isEmpty()) run(QStringLiteral("losetup"), {QStringLiteral("--detach"), m_device});
    }

    // Attaches the image (scanning its partition table) and mounts the device (or its partition).
    QString attachAndMount(const QString& image, const QString& mountPoint, int partition) {
        const Run attach = run(QStringLiteral("losetup"), {QStringLiteral("--find"), QStringLiteral("--show"),
                                                           QStringLiteral("--partscan"), image});
        if (!attach.ok) return QStringLiteral("losetup: ") + attach.output;
        m_device = attach.output;
        QString device = m_device;
        if (partition > 0) {
            device = m_device + QLatin1Char('p') + QString::number(partition);
            // Kernels without partition-table parsers leave the table to user space.
            const QString sysName = QFileInfo(m_device).fileName();
            if (!QFileInfo::exists(QStringLiteral("/sys/block/") + sysName + QLatin1Char('/') +
                                   QFileInfo(device).fileName())) {
                const Run added = run(QStringLiteral("partx"), {QStringLiteral("--add"), m_device});
                if (!added.ok) return QStringLiteral("partx: ") + added.output;
            }
            if (!waitForPath(device)) return QStringLiteral("no device node ") + device;
        }
        if (!QDir().mkpath(mountPoint)) return QStringLiteral("cannot create ") + mountPoint;
        const Run mounted =
            run(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("ext2"), device, mountPoint});
        if (!mounted.ok) return QStringLiteral("mount: ") + mounted.output;
        m_mounted = true;
        m_mountPoint = mountPoint;
        return {};
    }

    QString device() const { return m_device; }

private:
    QString m_device;
    QString m_mountPoint;
    bool m_mounted = false;
};

// An empty ext2 file system of 8 MiB in the file; with a partition table, in its one partition
// starting at 1 MiB.
QString makeImage(const QString& path, bool partitioned) {
    constexpr qint64 size = 8 * 1024 * 1024;
    constexpr qint64 sector = 512;
    constexpr quint32 firstSector = 2048;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size)) return QStringLiteral("cannot create ") + path;
    QStringList mkfs{QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-b"), QStringLiteral("1024")};
    if (partitioned) {
        // A classic partition table with one Linux partition over the rest of the image.
        QByteArray table(512, '\0');
        const quint32 count = static_cast<quint32>(size / sector) - firstSector;
        table[446 + 4] = static_cast<char>(0x83);
        for (int i = 0; i < 4; ++i) {
            table[446 + 8 + i] = static_cast<char>((firstSector >> (8 * i)) & 0xff);
            table[446 + 12 + i] = static_cast<char>((count >> (8 * i)) & 0xff);
        }
        table[510] = static_cast<char>(0x55);
        table[511] = static_cast<char>(0xaa);
        if (file.write(table) != table.size()) return QStringLiteral("cannot write the partition table");
        mkfs << QStringLiteral("-E") << QStringLiteral("offset=") + QString::number(firstSector * sector);
    }
    file.close();
    mkfs << path;
    if (partitioned) mkfs << QString::number((size - firstSector * sector) / 1024);
    const Run made = run(QStringLiteral("mkfs.ext2"), mkfs);
    return made.ok ? QString() : QStringLiteral("mkfs.ext2: ") + made.output;
}

class LogCapture {
public:
    LogCapture() {
        setLogSinkForTesting([this](const QString& message, const QString&) { lines.append(message); });
    }
    ~LogCapture() { setLogSinkForTesting({}); }
    QStringList lines;
};

struct ImageCase {
    const char* fileName;
    bool partitioned;
    const char* expectedCode;
};

class LoopMountedImage : public ::testing::TestWithParam<ImageCase> {};

}  // namespace

// The mount folder holds a space, which the mount table spells "\040".
TEST_P(LoopMountedImage, CampaignComesFromTheImageHoldingTheInstaller) {
    const QString reason = missingPrerequisite();
    if (!reason.isEmpty()) GTEST_SKIP() << reason.toStdString();
    const ImageCase& c = GetParam();

    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const QString root = QFileInfo(work.path()).canonicalFilePath();
    const QString imagePath = root + QStringLiteral("/images/") + QString::fromLatin1(c.fileName);
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/images")));
    const QString made = makeImage(imagePath, c.partitioned);
    ASSERT_TRUE(made.isEmpty()) << made.toStdString();

    // The bundle name is unique to this run, so images that other tests attach at the same time
    // cannot match; the mount folder merely contains it.
    const QString bundleName = QStringLiteral("Kelpa Installer ") + QFileInfo(root).fileName();
    const QString mountPoint = root + QStringLiteral("/Volumes/") + bundleName + QStringLiteral(" 1");
    MountedImage mounted;  // declared after `work`, so it is unmounted before the folder goes
    const QString failed = mounted.attachAndMount(imagePath, mountPoint, c.partitioned ? 1 : 0);
    ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();

    // The system's listing shows the image with the mount point, through the partition if any.
    const auto images = systemDiskImageListing()->attachedImages();
    ASSERT_TRUE(images);
    const auto found = std::find_if(images->begin(), images->end(),
                                    [&](const AttachedDiskImage& image) { return image.imagePath == imagePath; });
    ASSERT_NE(found, images->end());
    const QString mountedDevice = mounted.device() + (c.partitioned ? QStringLiteral("p1") : QString());
    EXPECT_TRUE(found->systemEntities.contains(DiskImageEntity{mountedDevice, mountPoint}));

    LogCapture log;
    const FilenameParser parser(mountPoint + QLatin1Char('/') + bundleName + QStringLiteral(".app"),
                                systemDiskImageListing());
    EXPECT_EQ(parser.detectCampaignID(), QString::fromLatin1(c.expectedCode));
    EXPECT_TRUE(log.lines.contains(QStringLiteral("imagePath: ") + imagePath))
        << log.lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(log.lines.contains(QStringLiteral("volumeMount: ") + mountPoint));
    EXPECT_EQ(log.lines.last().toStdString(),
              "campaignID: " + std::string(c.fileName).substr(16, std::strlen(c.expectedCode)));

    // An installer whose name no mount point holds is not attributed to the image.
    const FilenameParser elsewhere(
        root + QStringLiteral("/Applications/Kelpa Setup ") + QFileInfo(root).fileName() + QStringLiteral(".app"),
        systemDiskImageListing());
    EXPECT_FALSE(elsewhere.detectCampaignID());
}

INSTANTIATE_TEST_SUITE_P(Images, LoopMountedImage,
                         ::testing::Values(ImageCase{"kelpa-installer-Spring24.img", false, "spring24"},
                                           ImageCase{"kelpa-installer-Autumn7.img", true, "autumn7"}),
                         [](const ::testing::TestParamInfo<ImageCase>& param) {
                             return param.param.partitioned ? "Partitioned" : "WholeDevice";
                         });
