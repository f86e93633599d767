#pragma once

#include "support/Delay.h"
#include "support/Result.h"
#include "support/SystemVersion.h"

#include <QCoroTask>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace kelpa {

// What the flow calls outside its four services: the campaign detection and the platform. Every
// member is called on the main thread, except that the campaign detection, which blocks while it
// works, is called inside runBlocking. (The archive's digest comes with the archive itself.)
struct FlowEnvironment {
    // Campaign from the disk image's file name, lower case; none when there is none. Blocks.
    std::function<std::optional<QString>()> detectCampaignID;
    // Runs blocking work and resumes the awaiting flow on the main thread when it is done. The
    // application runs it on the global thread pool, so the window keeps running meanwhile; the
    // default runs it at once, on the calling thread.
    std::function<QCoro::Task<>(std::function<void()>)> runBlocking = [](std::function<void()> work) -> QCoro::Task<> {
        work();
        co_return;
    };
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
