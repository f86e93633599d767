#pragma once

#include <QtGlobal>

#include <chrono>
#include <deque>
#include <functional>

namespace kelpa {

// Transfer speed over a sliding window of recent chunks. A plain value: copies are independent.
// Not thread-safe; the download worker records and reads it on its own thread.
class SpeedTracker {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    using Clock = std::function<TimePoint()>;

    // How far back samples are kept unless told otherwise; the window the transfer's speed uses.
    static constexpr double defaultWindowSeconds = 5.0;

    // The default window; the clock defaults to the wall clock.
    explicit SpeedTracker(Clock clock = {});
    // The window is how far back samples are kept.
    SpeedTracker(double windowSeconds, Clock clock);

    // Records one chunk (bytes since the previous report, not the cumulative count) and drops the
    // samples older than the window; a sample exactly as old as the window stays.
    void record(qint64 bytes);

    // All retained bytes, the oldest sample's included, over the time from the oldest sample to now.
    // 0 with fewer than two samples, or when no time (or negative time, clock set back) has passed.
    double currentBytesPerSecond() const;

private:
    struct Sample {
        TimePoint date;
        qint64 bytes;
    };

    TimePoint now() const;
    double ageSeconds(const Sample& sample, TimePoint now) const;

    std::deque<Sample> m_samples;
    qint64 m_sum = 0;  // bytes of m_samples, kept so reading stays cheap
    // Dates go out of order only when the clock is set back; only then is the front-only pruning
    // not enough and the whole list is filtered.
    bool m_ordered = true;
    double m_window;
    Clock m_clock;
};

}  // namespace kelpa
