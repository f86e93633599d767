#pragma once

#include "DiskImageListing.h"

#include <QStringList>

#include <chrono>

namespace kelpa {

// The listing printed by the system's disk-image tool ("/usr/bin/hdiutil" "info" "-plist" on
// macOS): runs the tool, collects all of its standard output while it runs (so a long listing
// cannot fill the pipe and stall it), waits for it to end and reads the property list. The exit
// status is not examined. None when the tool cannot be started, does not end within the time
// limit (it is then killed), or prints no usable listing.
class DiskImageToolListing final : public DiskImageListing {
public:
    DiskImageToolListing(QString program, QStringList arguments,
                         std::chrono::milliseconds timeLimit = std::chrono::seconds(30));

    std::optional<QList<AttachedDiskImage>> attachedImages() const override;

private:
    QString m_program;
    QStringList m_arguments;
    std::chrono::milliseconds m_timeLimit;
};

}  // namespace kelpa
