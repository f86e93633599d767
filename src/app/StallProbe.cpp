#include "StallProbe.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace kelpa::stallprobe {
namespace {

constexpr qint64 intervalMs = 10;
constexpr qint64 countedDelayMs = 50;  // ordinary delays at least this long are counted in the report

struct Delay {
    qint64 ms = 0;
    qint64 atMs = 0;  // when the late tick came, since the probe started
};

// Touched only on the main thread: the ticks and the spans both run there.
struct State {
    QElapsedTimer clock;
    qint64 lastTickMs = -1;   // none yet: the first tick marks the loop running
    qint64 loopStartMs = 0;   // the program's start-up before that, on the main thread
    qint64 spanBeginMs = -1;  // the first span since the last tick began here
    qint64 spanEndMs = -1;    // the last span since the last tick ended here
    qint64 excludedMs = 0;    // the spans' time since the last tick
    qint64 openSpanMs = 0;    // the running span began here
    Delay longestOther;
    Delay longestExcluded;
    int otherCounted = 0;
};

State& state() {
    static State instance;
    return instance;
}

void noteOther(State& s, qint64 ms, qint64 atMs) {
    if (ms > s.longestOther.ms) s.longestOther = {ms, atMs};
    if (ms >= countedDelayMs) ++s.otherCounted;
}

void tick() {
    State& s = state();
    const qint64 now = s.clock.elapsed();
    if (s.lastTickMs < 0) {
        s.loopStartMs = now;
    } else if (s.spanBeginMs < 0) {
        noteOther(s, now - s.lastTickMs - intervalMs, now);
    } else {
        // The loop was blocked before the first span, by the spans, and after the last one.
        noteOther(s, std::max(s.spanBeginMs - s.lastTickMs - intervalMs, now - s.spanEndMs), now);
        if (s.excludedMs > s.longestExcluded.ms) s.longestExcluded = {s.excludedMs, now};
    }
    s.spanBeginMs = s.spanEndMs = -1;
    s.excludedMs = 0;
    s.lastTickMs = now;
}

void report() {
    const State& s = state();
    std::fprintf(stderr,
                 "stall probe: longest event-loop delay %lld ms (at %lld ms) outside hashing and campaign detection, "
                 "%d of %lld ms or more; longest hashing or campaign span %lld ms (at %lld ms); "
                 "loop running from %lld ms to %lld ms\n",
                 static_cast<long long>(s.longestOther.ms), static_cast<long long>(s.longestOther.atMs),
                 s.otherCounted, static_cast<long long>(countedDelayMs), static_cast<long long>(s.longestExcluded.ms),
                 static_cast<long long>(s.longestExcluded.atMs), static_cast<long long>(s.loopStartMs),
                 static_cast<long long>(s.clock.elapsed()));
}

}  // namespace

void start() {
    QCoreApplication* application = QCoreApplication::instance();
    state().clock.start();
    auto* timer = new QTimer(application);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(static_cast<int>(intervalMs));
    QObject::connect(timer, &QTimer::timeout, application, &tick);
    QObject::connect(application, &QCoreApplication::aboutToQuit, application, &report);
    timer->start();
}

void beginExcluded() {
    State& s = state();
    s.openSpanMs = s.clock.elapsed();
    if (s.spanBeginMs < 0) s.spanBeginMs = s.openSpanMs;
}

void endExcluded() {
    State& s = state();
    s.spanEndMs = s.clock.elapsed();
    s.excludedMs += s.spanEndMs - s.openSpanMs;
}

}  // namespace kelpa::stallprobe
