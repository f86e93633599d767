/*
 * Joins two kernel views, the block-device folder and the mount table, into one list of attached
 * images. attachedImages() reads the mount table once, walks the loop devices in number order, and
 * matches each device and its partitions against that one snapshot. The helpers above it report a
 * failed read as an absent value or as a device without a number, so trouble with a single device
 * does not end the listing. Only a missing device folder or an unreadable mount table leaves the
 * whole answer empty.
 */
#include "LoopDeviceImageListing.h"

#include "MountInfo.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>

namespace kelpa {
namespace {

// The numbers count only when hasNumber is true. A text such as "7:x" leaves major at 7 with
// hasNumber false, so check the flag before comparing.
struct BlockDevice {
    QString name;  // "loop0", "loop0p1"
    quint32 major = 0;
    quint32 minor = 0;
    bool hasNumber = false;
};

std::optional<QByteArray> readSmallFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
}

// The "MAJOR:MINOR" in a device's "dev" attribute.
BlockDevice blockDevice(const QString& folder, const QString& name) {
    BlockDevice device{name, 0, 0, false};
    const auto text = readSmallFile(folder + QStringLiteral("/dev"));
    if (!text) return device;
    const QList<QByteArray> parts = text->trimmed().split(':');
    // The attribute "7:0" with its line end gives the parts "7" and "0". Any other shape returns
    // the device by name alone, which can still match a mount by its source.
    if (parts.size() != 2) return device;
    bool majorOk = false;
    bool minorOk = false;
    device.major = parts[0].toUInt(&majorOk);
    device.minor = parts[1].toUInt(&minorOk);
    device.hasNumber = majorOk && minorOk;
    return device;
}

// The number that follows the prefix in a name matched by the pattern (loop devices and partitions
// sort by number, so loop10 comes after loop2).
int trailingNumber(const QRegularExpression& pattern, const QString& name) {
    // Filter the names with the same pattern before sorting: a name that does not match has an
    // empty capture and would count as 0.
    return pattern.match(name).captured(1).toInt();
}

}  // namespace

LoopDeviceImageListing::LoopDeviceImageListing(QString sysBlockDir, QString mountInfoPath)
    : m_sysBlockDir(std::move(sysBlockDir)), m_mountInfoPath(std::move(mountInfoPath)) {}

std::optional<QList<AttachedDiskImage>> LoopDeviceImageListing::attachedImages() const {
    const QDir blockDir(m_sysBlockDir);
    // A missing folder gives no answer at all, while a folder without loop devices gives an empty
    // list.
    if (!blockDir.exists()) return std::nullopt;
    const auto mountInfo = readSmallFile(m_mountInfoPath);
    if (!mountInfo) return std::nullopt;
    const QList<linux_mounts::MountEntry> mounts = linux_mounts::parseMountInfo(*mountInfo);

    // Being static, the pattern is compiled once and the lambdas below can use it without
    // capturing it.
    static const QRegularExpression loopName(QStringLiteral("^loop(\\d+)$"));
    QStringList loops = blockDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    loops.removeIf([](const QString& name) { return !loopName.match(name).hasMatch(); });
    std::sort(loops.begin(), loops.end(), [](const QString& a, const QString& b) {
        return trailingNumber(loopName, a) < trailingNumber(loopName, b);
    });

    QList<AttachedDiskImage> images;
    for (const QString& loop : loops) {
        const QString folder = blockDir.filePath(loop);
        auto backingFile = readSmallFile(folder + QStringLiteral("/loop/backing_file"));
        if (!backingFile || backingFile->isEmpty()) continue;  // a free loop device
        // The kernel writes the path as it is, followed by one line end.
        if (backingFile->endsWith('\n')) backingFile->chop(1);

        QList<BlockDevice> devices{blockDevice(folder, loop)};
        // Built anew for each loop device, with the partition number as group 1: for loop1 it
        // matches loop1p2 but not loop10p2.
        const QRegularExpression partitionName(QStringLiteral("^") + QRegularExpression::escape(loop) +
                                               QStringLiteral("p(\\d+)$"));
        QStringList partitions = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
        // The name alone is not enough: the subfolder must also hold a "partition" attribute.
        partitions.removeIf([&](const QString& name) {
            return !partitionName.match(name).hasMatch() ||
                   !QFile::exists(folder + QLatin1Char('/') + name + QStringLiteral("/partition"));
        });
        std::sort(partitions.begin(), partitions.end(), [&](const QString& a, const QString& b) {
            return trailingNumber(partitionName, a) < trailingNumber(partitionName, b);
        });
        for (const QString& partition : partitions)
            devices.append(blockDevice(folder + QLatin1Char('/') + partition, partition));

        AttachedDiskImage image{QFile::decodeName(*backingFile), {}};
        for (const BlockDevice& device : devices) {
            const QString devEntry = QStringLiteral("/dev/") + device.name;
            bool mounted = false;
            // The loop does not stop at the first match, since every further mount of the device
            // needs its own entity.
            for (const linux_mounts::MountEntry& mount : mounts) {
                // File systems such as btrfs report an anonymous device number; their source still
                // names the device.
                const bool sameNumber = device.hasNumber && mount.major == device.major && mount.minor == device.minor;
                // Either match is enough. For a device numbered 259:3, a mount with number 0:45
                // and source "/dev/loop0p1" fails the number test but is kept if the device is
                // loop0p1.
                if (!sameNumber && mount.source != devEntry) continue;
                image.systemEntities.append(DiskImageEntity{devEntry, mount.mountPoint});
                mounted = true;
            }
            // A device without a mount still gets one entity, so it stays visible as part of the
            // image.
            if (!mounted) image.systemEntities.append(DiskImageEntity{devEntry, std::nullopt});
        }
        images.append(std::move(image));
    }
    return images;
}

std::shared_ptr<const DiskImageListing> systemDiskImageListing() {
    return std::make_shared<const LoopDeviceImageListing>();
}

}  // namespace kelpa
