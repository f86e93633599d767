#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <coroutine>

namespace kelpa {

// Resumes the awaiting coroutine from the event loop of the context object's thread (at once when it
// already runs there). The context must outlive the wait.
struct ResumeOnThreadOf {
    QObject* context;
    bool await_ready() const noexcept { return context->thread() == QThread::currentThread(); }
    void await_suspend(std::coroutine_handle<> awaiting) const {
        QMetaObject::invokeMethod(
            context, [awaiting] { awaiting.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

}  // namespace kelpa
