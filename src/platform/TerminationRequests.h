#pragma once

#include <functional>
#include <memory>

namespace kelpa {

// The system's requests that the program end (on Linux the signals SIGTERM and SIGINT), delivered
// to the event loop of the thread that started watching instead of ending the process at once, so
// the program can end the way it does when the user quits. The default handling comes back when
// the watcher is destroyed. One watcher per process at a time.
class TerminationRequests {
public:
    virtual ~TerminationRequests() = default;
};

// Starts watching; onRequest runs on the calling thread's event loop after requests have arrived
// (several at once count as one).
std::unique_ptr<TerminationRequests> watchTerminationRequests(std::function<void()> onRequest);

}  // namespace kelpa
