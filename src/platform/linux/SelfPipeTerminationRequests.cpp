// SIGTERM and SIGINT through a self-pipe: the handler only writes one byte (write() is safe in a
// signal handler), and a socket notifier on the read end hands the request to the event loop.
#include "platform/TerminationRequests.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace kelpa {
namespace {

constexpr int watchedSignals[] = {SIGTERM, SIGINT};

// The pipe's write end for the handler; -1 while nobody watches.
std::atomic<int> requestPipe{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

extern "C" void noteTerminationRequest(int) {
    const int saved = errno;
    const int fd = requestPipe.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);  // a full pipe holds a request already
    }
    errno = saved;
}

class SelfPipeTerminationRequests final : public TerminationRequests {
public:
    explicit SelfPipeTerminationRequests(std::function<void()> onRequest) : m_onRequest(std::move(onRequest)) {
        // Neither end reaches a child; the handler never blocks on a full pipe.
        if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        m_notifier = std::make_unique<QSocketNotifier>(m_pipe[0], QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { drain(); });
        requestPipe.store(m_pipe[1]);
        struct sigaction action = {};
        action.sa_handler = noteTerminationRequest;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (size_t i = 0; i < std::size(watchedSignals); ++i) sigaction(watchedSignals[i], &action, &m_previous[i]);
    }

    ~SelfPipeTerminationRequests() override {
        if (!m_notifier) return;
        for (size_t i = 0; i < std::size(watchedSignals); ++i) sigaction(watchedSignals[i], &m_previous[i], nullptr);
        requestPipe.store(-1);
        m_notifier.reset();
        ::close(m_pipe[0]);
        ::close(m_pipe[1]);
    }

private:
    void drain() {
        char bytes[64];
        bool requested = false;
        while (::read(m_pipe[0], bytes, sizeof bytes) > 0) requested = true;
        if (requested && m_onRequest) m_onRequest();
    }

    std::function<void()> m_onRequest;
    int m_pipe[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> m_notifier;
    struct sigaction m_previous[std::size(watchedSignals)] = {};
};

}  // namespace

std::unique_ptr<TerminationRequests> watchTerminationRequests(std::function<void()> onRequest) {
    return std::make_unique<SelfPipeTerminationRequests>(std::move(onRequest));
}

}  // namespace kelpa
