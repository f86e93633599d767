#pragma once

#include <QCoroTask>

namespace kelpa {

// Lets a task that has already started run to its end with nobody awaiting it: dropping a QCoro task
// detaches it, and its frame frees itself when the coroutine finishes. The one place the app does so.
inline void runDetached(QCoro::Task<> task) {
    QCoro::Task<> detached = std::move(task);
}

}  // namespace kelpa
