#pragma once

#include "flow/DownloadOutcome.h"

#include <QFuture>
#include <QPromise>

#include <memory>
#include <mutex>
#include <optional>

namespace kelpa {

// The one-shot completion of the start or resume that waits for the current transfer. Installing,
// taking and detaching each happen under the lock; whoever takes the promise out completes it, so
// it is completed exactly once. Each completion is tied to its transfer's number, so a late event
// of an older transfer cannot complete a newer caller. Any thread.
class PendingCompletion {
public:
    ~PendingCompletion() { detach(); }

    // Installs the completion for transfer `id`; an older one still pending ends detached.
    QFuture<DownloadOutcome> install(quint64 id) {
        auto promise = std::make_unique<QPromise<DownloadOutcome>>();
        promise->start();
        QFuture<DownloadOutcome> future = promise->future();
        std::unique_ptr<QPromise<DownloadOutcome>> older;
        {
            const std::lock_guard lock(m_mutex);
            older = std::exchange(m_promise, std::move(promise));
            m_id = id;
        }
        finish(std::move(older), DownloadOutcome::detached());
        return future;
    }

    // Completes the completion of transfer `id` if it is still pending; false when there was none.
    bool complete(quint64 id, DownloadOutcome outcome) {
        std::unique_ptr<QPromise<DownloadOutcome>> taken;
        {
            const std::lock_guard lock(m_mutex);
            if (m_id != id) return false;
            taken = std::move(m_promise);
        }
        return finish(std::move(taken), std::move(outcome));
    }

    // Hands the finished archive of transfer `id` to its waiting caller. When the caller was detached
    // by a pause (the transfer ended just as it was paused), the archive is kept for takeUnclaimed().
    void deliver(quint64 id, DownloadedArchive archive) {
        std::unique_ptr<QPromise<DownloadOutcome>> taken;
        {
            const std::lock_guard lock(m_mutex);
            if (m_id == id) taken = std::move(m_promise);
            if (!taken) {
                m_unclaimed = std::move(archive);
                return;
            }
        }
        finish(std::move(taken), DownloadOutcome::file(std::move(archive)));
    }

    // The archive a detached transfer delivered, once; empty when there is none.
    std::optional<DownloadedArchive> takeUnclaimed() {
        const std::lock_guard lock(m_mutex);
        return std::exchange(m_unclaimed, std::nullopt);
    }

    // Ends whatever is pending as detached: its caller gets no result from the transfer.
    void detach() {
        std::unique_ptr<QPromise<DownloadOutcome>> taken;
        {
            const std::lock_guard lock(m_mutex);
            taken = std::move(m_promise);
        }
        finish(std::move(taken), DownloadOutcome::detached());
    }

private:
    static bool finish(std::unique_ptr<QPromise<DownloadOutcome>> promise, DownloadOutcome outcome) {
        if (!promise) return false;
        promise->addResult(std::move(outcome));
        promise->finish();
        return true;
    }

    std::mutex m_mutex;
    std::unique_ptr<QPromise<DownloadOutcome>> m_promise;
    quint64 m_id = 0;
    std::optional<DownloadedArchive> m_unclaimed;
};

}  // namespace kelpa
