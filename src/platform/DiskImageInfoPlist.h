#pragma once

#include "DiskImageListing.h"

#include <QByteArray>

namespace kelpa {

// Reads the property list the disk-image tool prints for its "info -plist" listing: a dictionary
// whose "images" array holds one dictionary per attached image with "image-path" (text) and
// "system-entities" (array of dictionaries with "dev-entry" and, when mounted, "mount-point").
// None when the text is no property list, its top level is no dictionary, or "images" is not an
// array of dictionaries. An image without an "image-path" text or a "system-entities" array of
// dictionaries is left out; an entity's "mount-point" or "dev-entry" that is not text counts as
// absent; all other keys are ignored. Any thread.
std::optional<QList<AttachedDiskImage>> readDiskImageInfoPlist(const QByteArray& plist);

}  // namespace kelpa
