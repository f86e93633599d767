#include "Delay.h"

#include <QCoroTimer>
#include <QTimer>

namespace kelpa {

QCoro::Task<> TimerDelay::wait(std::chrono::milliseconds duration) {
    QTimer timer;
    timer.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the waits between attempts are meant in full.
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(duration);
    co_await timer;
}

}  // namespace kelpa
