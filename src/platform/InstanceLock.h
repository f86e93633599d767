#pragma once

#include "support/Result.h"

#include <QString>

#include <functional>
#include <memory>

namespace kelpa {

// One installer per user. The running one holds an exclusive lock on the file "installer.lock" in a
// private folder of the user; the kernel releases it when the process ends in any way, so a crashed
// installer never blocks the next. Beside it, the running one listens on the local socket
// "installer.socket", on which a later one asks it to bring its window forward.
class InstanceLock {
public:
    // Takes the lock in folder (made owner-only if need be) without waiting. Fails with EWOULDBLOCK
    // (isHeldElsewhere) while another process holds it, or with the system's error when the folder
    // or the file cannot be used.
    static Result<std::unique_ptr<InstanceLock>> acquire(const QString& folder);
    // Whether a failure of acquire() means that another installer holds the lock.
    static bool isHeldElsewhere(const ErrorPtr& error);

    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Listens for requests of later installers; each one calls onRequest on this thread (which
    // must run an event loop). False when the socket cannot be set up; the lock holds either way.
    bool listenForActivation(std::function<void()> onRequest);
    // Stops listening and removes the socket, while the event loop's thread still runs; the lock
    // stays until this object goes.
    void stopListening();

private:
    struct Listener;
    InstanceLock(int fd, QString folder);

    int m_fd;
    QString m_folder;
    std::unique_ptr<Listener> m_listener;
};

// Asks the installer that holds the lock in folder to bring its window forward, waiting at most a
// moment; false when nobody listens there. Needs no event loop and no application object.
bool requestActivation(const QString& folder);

// The folder of the lock for this user: "kelpa-installer" in the user's caches folder.
QString instanceLockFolder();

}  // namespace kelpa
