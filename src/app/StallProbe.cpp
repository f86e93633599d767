#include "StallProbe.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

namespace kelpa::stallprobe {
namespace {

constexpr qint64 intervalMs = 10;

struct Phase {
    qint64 longestDelayMs = 0;
    qint64 spentMs = 0;
    int order = 0;  // the order in which the phases were first entered
};

// Touched only on the main thread: the ticks and the state changes both run there.
struct State {
    QElapsedTimer clock;
    qint64 lastTickMs = -1;  // none yet: the first tick marks the loop running
    qint64 loopStartMs = 0;  // the program's start-up before that, on the main thread
    InstallState::Kind phase = InstallState::Kind::idle;
    qint64 phaseSinceMs = 0;
    std::map<InstallState::Kind, Phase> phases;
    bool framed = false;
};

State& state() {
    static State instance;
    return instance;
}

Phase& phaseRecord(State& s, InstallState::Kind kind) {
    auto [it, added] = s.phases.try_emplace(kind);
    if (added) it->second.order = static_cast<int>(s.phases.size());
    return it->second;
}

void tick() {
    State& s = state();
    const qint64 now = s.clock.elapsed();
    if (s.lastTickMs < 0) {
        s.loopStartMs = now;
    } else {
        // A delay counts against the phase the flow is in when the loop runs again: the blocking
        // work that caused it belongs to the step that started it, which set that phase.
        Phase& phase = phaseRecord(s, s.phase);
        phase.longestDelayMs = std::max(phase.longestDelayMs, now - s.lastTickMs - intervalMs);
    }
    s.lastTickMs = now;
}

void report() {
    State& s = state();
    phaseRecord(s, s.phase).spentMs += s.clock.elapsed() - s.phaseSinceMs;
    std::vector<std::pair<InstallState::Kind, Phase>> ordered(s.phases.begin(), s.phases.end());
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    qint64 longest = 0;
    std::fprintf(stderr, "stall probe: phases");
    for (const auto& [kind, phase] : ordered) {
        longest = std::max(longest, phase.longestDelayMs);
        std::fprintf(stderr, " %s %lld ms (longest delay %lld ms);", kindName(kind),
                     static_cast<long long>(phase.spentMs), static_cast<long long>(phase.longestDelayMs));
    }
    std::fprintf(stderr, "\nstall probe: longest event-loop delay %lld ms; loop running from %lld ms to %lld ms\n",
                 static_cast<long long>(longest), static_cast<long long>(s.loopStartMs),
                 static_cast<long long>(s.clock.elapsed()));
}

// Notes the wall-clock time of the first paint of a window, then takes itself away.
class FirstFrameWatch final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            const auto* widget = qobject_cast<QWidget*>(watched);
            if (widget && widget->isWindow() && !state().framed) {
                state().framed = true;
                timespec now{};
                clock_gettime(CLOCK_REALTIME, &now);
                std::fprintf(stderr, "stall probe: first frame at %lld.%09ld\n", static_cast<long long>(now.tv_sec),
                             now.tv_nsec);
                QCoreApplication::instance()->removeEventFilter(this);
                deleteLater();
            }
        }
        return false;
    }
};

}  // namespace

void start() {
    QCoreApplication* application = QCoreApplication::instance();
    state().clock.start();
    auto* timer = new QTimer(application);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(static_cast<int>(intervalMs));
    QObject::connect(timer, &QTimer::timeout, application, &tick);
    QObject::connect(application, &QCoreApplication::aboutToQuit, application, &report);
    application->installEventFilter(new FirstFrameWatch(application));
    timer->start();
}

void enterPhase(InstallState::Kind kind) {
    State& s = state();
    const qint64 now = s.clock.elapsed();
    phaseRecord(s, s.phase).spentMs += now - s.phaseSinceMs;
    s.phase = kind;
    s.phaseSinceMs = now;
    phaseRecord(s, kind);
}

}  // namespace kelpa::stallprobe
