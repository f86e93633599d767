#pragma once

#include "platform/DiskImageListing.h"

namespace kelpa {

// The attached disk images of a Linux machine: every loop device with a backing file, in device
// number order, with the whole device and then its partitions as entities, each joined with the
// mounts of the process's mount namespace (by device number, or by the "/dev/NAME" mount source).
// A device mounted in several places gives one entity per mount.
class LoopDeviceImageListing final : public DiskImageListing {
public:
    // The folders are parameters so tests can hand in a tree of their own.
    explicit LoopDeviceImageListing(QString sysBlockDir = QStringLiteral("/sys/block"),
                                    QString mountInfoPath = QStringLiteral("/proc/self/mountinfo"));

    // None when the block-device folder or the mount table cannot be read.
    std::optional<QList<AttachedDiskImage>> attachedImages() const override;

private:
    QString m_sysBlockDir;
    QString m_mountInfoPath;
};

}  // namespace kelpa
