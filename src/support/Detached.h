#pragma once

#include <QCoroTask>

#include <utility>

namespace kelpa {

// Lets a task run on to its end without anyone awaiting it. The task has already run up to its first
// suspension; dropping the handle here hands its frame to the coroutine itself, which frees it when
// it finishes. Every task the program leaves to run on its own goes through here, so each such
// place is visible; the task must own (or hold weakly) everything it reads after a suspension.
inline void startDetached(QCoro::Task<> task) {
    [[maybe_unused]] QCoro::Task<> released = std::move(task);
}

}  // namespace kelpa
