#pragma once

#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace kelpa {

// One system entity of an attached disk image (the whole device or one of its partitions), with
// the folder it is mounted on when it is mounted.
struct DiskImageEntity {
    QString devEntry;                   // e.g. "/dev/loop0p1"
    std::optional<QString> mountPoint;  // absent when this entity is not mounted

    friend bool operator==(const DiskImageEntity&, const DiskImageEntity&) = default;
};

// One attached disk image: the image file and its entities, in the system's order.
struct AttachedDiskImage {
    QString imagePath;
    QList<DiskImageEntity> systemEntities;

    friend bool operator==(const AttachedDiskImage&, const AttachedDiskImage&) = default;
};

// The list of disk images attached to this machine and where their entities are mounted.
class DiskImageListing {
public:
    virtual ~DiskImageListing() = default;
    // The attached images in the system's order; none when the listing could not be obtained.
    // Blocks until the listing is read; any thread.
    virtual std::optional<QList<AttachedDiskImage>> attachedImages() const = 0;
};

// The listing of the running system.
std::shared_ptr<const DiskImageListing> systemDiskImageListing();

}  // namespace kelpa
