#pragma once

#include "flow/InstallState.h"

// Measurement hook for the benchmarks, compiled in only with the build option KELPA_STALL_PROBE
// (off by default; without it every call below is empty and the program is unchanged). When on, a
// 10 ms timer on the main thread notes how late each tick comes, which is how long the event loop
// was blocked, and counts each delay against the flow's state at that moment. As the program quits
// it writes to standard error the longest delay of each state with the time spent in it, and the
// longest delay overall. It also writes, at the first paint of a window, the wall-clock time then
// ("stall probe: first frame at SECONDS.NANOSECONDS"), so a benchmark can measure the time from its
// own start of the program to the first frame.
namespace kelpa::stallprobe {

#if defined(KELPA_STALL_PROBE)
// Starts the timer on the calling thread's event loop; the report is written on aboutToQuit.
void start();
// The flow entered this state (main thread).
void enterPhase(InstallState::Kind kind);
#else
inline void start() {}
inline void enterPhase(InstallState::Kind) {}
#endif

}  // namespace kelpa::stallprobe
