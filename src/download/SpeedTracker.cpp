/*
 * Measures throughput from timestamped chunk sizes. record() adds a sample, drops old ones and
 * keeps m_sum equal to the bytes still held, so reading the speed is one division. Each reading
 * asks the clock again, so the figure falls while no chunks arrive.
 */
#include "SpeedTracker.h"

#include <algorithm>
#include <utility>

namespace kelpa {

SpeedTracker::SpeedTracker(Clock clock) : SpeedTracker(defaultWindowSeconds, std::move(clock)) {}

SpeedTracker::SpeedTracker(double windowSeconds, Clock clock) : m_window(windowSeconds), m_clock(std::move(clock)) {}

SpeedTracker::TimePoint SpeedTracker::now() const {
    return m_clock ? m_clock() : std::chrono::system_clock::now();
}

double SpeedTracker::ageSeconds(const Sample& sample, TimePoint now) const {
    return std::chrono::duration<double>(now - sample.date).count();
}

void SpeedTracker::record(qint64 bytes) {
    const TimePoint at = now();
    if (!m_samples.empty() && at < m_samples.back().date) m_ordered = false;
    m_samples.push_back({at, bytes});
    m_sum += bytes;

    if (m_ordered) {
        // The sample just added has age 0, which ends the loop before the deque runs empty, given
        // a window that is not negative.
        while (ageSeconds(m_samples.front(), at) > m_window) {
            m_sum -= m_samples.front().bytes;
            m_samples.pop_front();
        }
        return;
    }
    const auto tooOld = [&](const Sample& s) { return ageSeconds(s, at) > m_window; };
    m_samples.erase(std::remove_if(m_samples.begin(), m_samples.end(), tooOld), m_samples.end());
    m_sum = 0;
    for (const Sample& s : m_samples) m_sum += s.bytes;
    m_ordered = std::is_sorted(m_samples.begin(), m_samples.end(),
                               [](const Sample& a, const Sample& b) { return a.date < b.date; });
}

double SpeedTracker::currentBytesPerSecond() const {
    if (m_samples.size() < 2) return 0;
    const double elapsed = ageSeconds(m_samples.front(), now());
    // For example, 100 bytes at 0 s and 300 at 2 s, read at 2 s, give 400 / 2 = 200.
    return elapsed > 0 ? static_cast<double>(m_sum) / elapsed : 0;
}

}  // namespace kelpa
