#pragma once

// Measurement hook for the whole-install benchmark, compiled in only with the build option
// KELPA_STALL_PROBE (off by default; without it every call below is empty and the program is
// unchanged). When on, a 10 ms timer on the main thread notes how late each tick comes, which is
// how long the event loop was blocked, and the program writes the longest delay to standard error
// as it quits. Work known to block the main thread (the archive digest, the campaign detection)
// runs inside an ExcludedSpan: the time such a span takes is reported apart, and the blocked time
// before and after it within the same late tick counts as an ordinary delay.
namespace kelpa::stallprobe {

#if defined(KELPA_STALL_PROBE)
// Starts the timer on the calling thread's event loop; the report is written on aboutToQuit.
void start();
void beginExcluded();
void endExcluded();
#else
inline void start() {}
inline void beginExcluded() {}
inline void endExcluded() {}
#endif

// Marks the blocking work of its lifetime (on the main thread), so that its time is reported apart.
class ExcludedSpan {
public:
    ExcludedSpan() { beginExcluded(); }
    ~ExcludedSpan() { endExcluded(); }
    ExcludedSpan(const ExcludedSpan&) = delete;
    ExcludedSpan& operator=(const ExcludedSpan&) = delete;
};

}  // namespace kelpa::stallprobe
