/*
 * Hashes a growing file on a background thread while another thread extends it. run() alternates
 * between sleeping on the condition variable and reading, without the lock, up to the last
 * announced length; advance() only raises that length. finish() lets the thread catch up and
 * collects the result, while destruction before that abandons it.
 */
#include "FollowingDigest.h"

#include "platform/Sha512.h"

#include <algorithm>
#include <memory>

namespace kelpa {
namespace {

constexpr qint64 readSize = 256 * 1024;

}  // namespace

// m_thread is declared last, so the mutex, the condition variable and the flags are initialised
// before run() can touch them.
FollowingDigest::FollowingDigest(const PartialFile& file, qint64 written)
    : m_file(file), m_written(written), m_thread([this] { run(); }) {}

FollowingDigest::~FollowingDigest() {
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void FollowingDigest::advance(qint64 written) {
    bool wake = false;
    {
        const std::lock_guard lock(m_mutex);
        m_written = written;
        wake = m_written >= m_wakeAt;
    }
    if (wake) m_changed.notify_all();
}

QByteArray FollowingDigest::finish() {
    std::unique_lock lock(m_mutex);
    m_finishing = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_done; });
    return m_digest;
}

void FollowingDigest::run() {
    Sha512 digest;
    const auto buffer = std::make_unique<char[]>(readSize);
    qint64 hashed = 0;
    bool good = true;
    for (;;) {
        qint64 target = 0;
        {
            std::unique_lock lock(m_mutex);
            // Waits for a whole read more, the end of the transfer, or the stop.
            m_wakeAt = hashed + readSize;
            m_changed.wait(lock, [&] { return m_stopping || m_finishing || m_written >= m_wakeAt; });
            if (m_stopping) return;
            // Copied under the lock, so that the reads below run without it and do not hold up
            // advance().
            target = m_written;
            if (hashed >= target || !good) {
                // Finishing with every byte hashed, or after a failure.
                m_digest = good ? digest.finish() : QByteArray();
                m_done = true;
                m_changed.notify_all();
                return;
            }
        }
        while (good && hashed < target) {
            const qint64 count = m_file.readAt(hashed, buffer.get(), std::min(readSize, target - hashed));
            // A read that gives nothing before the target is a failure; one that gives less than
            // asked just moves the offset by what came.
            good = count > 0 && digest.update(QByteArrayView(buffer.get(), count));
            hashed += std::max<qint64>(count, 0);
        }
    }
}

}  // namespace kelpa
