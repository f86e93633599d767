#include "Delay.h"

#include <QTimer>

#include <coroutine>

namespace kelpa {
namespace {

// Resumes the awaiting coroutine inside the timer's timeout signal.
struct TimedOut {
    QTimer& timer;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting) const {
        QObject::connect(
            &timer, &QTimer::timeout, &timer, [awaiting] { awaiting.resume(); }, Qt::SingleShotConnection);
    }
    void await_resume() const noexcept {}
};

}  // namespace

QCoro::Task<> TimerDelay::wait(std::chrono::milliseconds duration) {
    QTimer timer;
    timer.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the waits between attempts are meant in full.
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(duration);
    co_await TimedOut{timer};
}

}  // namespace kelpa
