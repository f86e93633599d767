#include "Delay.h"

#include <QCoroTimer>
#include <QTimer>

namespace kelpa {

QCoro::Task<> TimerDelay::wait(std::chrono::milliseconds duration) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(duration);
    co_await timer;
}

}  // namespace kelpa
