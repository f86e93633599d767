#pragma once

#include <QCoroTask>

#include <chrono>

namespace kelpa {

// The one seam for waits (retry pauses, the wait before quitting, back-offs), so tests can run them fast.
class Delay {
public:
    virtual ~Delay() = default;
    // Suspends the caller for the duration; resumes on the calling thread. Never fails.
    virtual QCoro::Task<> wait(std::chrono::milliseconds duration) = 0;
};

// Real waits on the calling thread's event loop.
class TimerDelay final : public Delay {
public:
    QCoro::Task<> wait(std::chrono::milliseconds duration) override;
};

}  // namespace kelpa
