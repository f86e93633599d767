#pragma once

#include "support/Delay.h"
#include "support/Result.h"
#include "support/SystemVersion.h"

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace kelpa {

// What the flow calls outside its four services: the two direct collaborators and the platform.
// Every member runs on the main thread.
struct FlowEnvironment {
    // Campaign from the disk image's file name, lower case; none when there is none. Blocks.
    std::function<std::optional<QString>()> detectCampaignID;
    // Base64 SHA-512 of a file; fails with the hasher's unreadable error. Blocks.
    std::function<Result<QString>(const QUrl&)> sha512Base64;
    // Whether the running system is at least the version.
    std::function<bool(SystemVersion)> isOperatingSystemAtLeast;
    // Asks the application to terminate normally.
    std::function<void()> terminate;
    // Wall clock.
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };
    // Waits between manifest attempts and before quitting.
    std::shared_ptr<Delay> delay = std::make_shared<TimerDelay>();
};

}  // namespace kelpa
