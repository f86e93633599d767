#pragma once

#include "platform/PartialFile.h"

#include <QByteArray>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelpa {

// The SHA-512 of a partial file, computed on a thread of its own that follows the transfer: it reads
// back (from the page cache) every byte the transfer has written, in order, from the file's start,
// so the bytes held from before a pause come first. The transfer thread only announces how far the
// file is written, so receiving and hashing run side by side. Holds one read buffer. Used by one
// transfer thread; the file must stay open and must not be cut while this exists.
class FollowingDigest {
public:
    // Starts hashing `file`, whose first `written` bytes are there already.
    FollowingDigest(const PartialFile& file, qint64 written);
    // Stops the thread; no digest.
    ~FollowingDigest();
    FollowingDigest(const FollowingDigest&) = delete;
    FollowingDigest& operator=(const FollowingDigest&) = delete;

    // The file is written up to `written` bytes now.
    void advance(qint64 written);
    // Waits until every written byte is hashed and gives the 64-byte digest; empty when a read or
    // the computation failed. Once only.
    QByteArray finish();

private:
    void run();

    const PartialFile& m_file;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    qint64 m_written = 0;
    // The hashing thread sleeps until this much is written: woken for a whole read, not for every
    // chunk, it costs the transfer a few switches a second rather than one per chunk.
    qint64 m_wakeAt = 0;
    bool m_finishing = false;
    bool m_stopping = false;
    QByteArray m_digest;
    bool m_done = false;
    std::thread m_thread;
};

}  // namespace kelpa
