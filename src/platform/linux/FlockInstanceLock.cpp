#include "platform/InstanceLock.h"

#include "platform/PrivateFolder.h"

#include <QFile>
#include <QSocketNotifier>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kelpa {
namespace {

constexpr auto lockName = "/installer.lock";
constexpr auto socketName = "/installer.socket";

// A later installer sends this one byte; anything else on the socket is ignored.
constexpr char activationRequest = 'A';

// Connections open at once; a peer that never writes nor hangs up holds one, so past this the oldest
// goes and a later installer is always heard.
constexpr size_t maxConnections = 8;

QByteArray socketPath(const QString& folder) {
    return QFile::encodeName(folder + QLatin1String(socketName));
}

bool socketAddress(const QByteArray& path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.size() >= static_cast<qsizetype>(sizeof address.sun_path)) return false;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    return true;
}

// A non-blocking descriptor of its own, watched for reading on the thread that made it.
class WatchedSocket {
public:
    template <typename OnReadable>
    WatchedSocket(int fd, OnReadable onReadable) : m_fd(fd), m_notifier(fd, QSocketNotifier::Read) {
        QObject::connect(&m_notifier, &QSocketNotifier::activated, &m_notifier, std::move(onReadable));
    }
    ~WatchedSocket() {
        m_notifier.setEnabled(false);
        ::close(m_fd);
    }
    WatchedSocket(const WatchedSocket&) = delete;
    WatchedSocket& operator=(const WatchedSocket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
    QSocketNotifier m_notifier;
};

}  // namespace

// The listening socket and the connections of later installers, served by the event loop and never
// waited on: each connection is read once something arrives on it, and then closed.
struct InstanceLock::Listener {
    Listener(int fd, std::function<void()> request)
        : onRequest(std::move(request)), socket(fd, [this] { acceptPending(); }) {}

    void acceptPending() {
        // A few at a time, so that a flood of peers never holds the event loop; the notifier fires
        // again while more wait.
        for (int accepted = 0; accepted < 16;) {
            const int peer = ::accept4(socket.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (peer < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // none left (or none can be had now)
            }
            ++accepted;
            if (connections.size() >= maxConnections) connections.erase(connections.begin());
            connections.push_back(std::make_unique<WatchedSocket>(peer, [this, peer] { serve(peer); }));
        }
    }

    // Reads what the peer sent, a few bytes at most, and hangs up; a peer that hung up is closed
    // too. Runs onRequest last, as it may stop the listening and so end this object.
    void serve(int peer) {
        char bytes[16];
        const ssize_t got = ::recv(peer, bytes, sizeof bytes, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;  // nothing yet: the notifier fires again
        const bool asked = got > 0 && std::memchr(bytes, activationRequest, static_cast<size_t>(got));
        std::erase_if(connections, [peer](const auto& connection) { return connection->fd() == peer; });
        if (!asked) return;
        const std::function<void()> request = onRequest;
        request();
    }

    std::function<void()> onRequest;
    std::vector<std::unique_ptr<WatchedSocket>> connections;
    WatchedSocket socket;
};

InstanceLock::InstanceLock(int fd, QString folder) : m_fd(fd), m_folder(std::move(folder)) {}

InstanceLock::~InstanceLock() {
    stopListening();
    ::close(m_fd);  // releases the lock
}

void InstanceLock::stopListening() {
    if (!m_listener) return;
    m_listener.reset();
    (void)::unlink(socketPath(m_folder).constData());
}

Result<std::unique_ptr<InstanceLock>> InstanceLock::acquire(const QString& folder) {
    if (auto made = makeStateFolder(folder); !made) return failure(made.error());
    const QString path = folder + QLatin1String(lockName);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return failure(posixError(errno, path));
    struct stat info {};
    int error = ::fstat(fd, &info) != 0 ? errno : 0;
    if (!error && (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid())) error = EPERM;
    if (error) {
        ::close(fd);
        return failure(posixError(error, path));
    }
    if ((info.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
    // The lock belongs to this open file description: it goes with the last descriptor, that is
    // with the process, however it ends (descriptors are close-on-exec, so no child keeps it).
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno;
        ::close(fd);
        return failure(posixError(error, path));
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd, folder));
}

bool InstanceLock::isHeldElsewhere(const ErrorPtr& error) {
    return error && error->domain() == QLatin1String(ErrorDomain::posix) && error->code() == EWOULDBLOCK;
}

bool InstanceLock::listenForActivation(std::function<void()> onRequest) {
    stopListening();
    const QByteArray path = socketPath(m_folder);
    sockaddr_un address{};
    if (!socketAddress(path, address)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // Holding the lock, anything at the name is a leftover of an installer that ended; unlink never
    // follows a link, and nobody else can write in the owner-only folder.
    (void)::unlink(path.constData());
    // Only this user reaches the socket, whatever the umask, which stays untouched (it is the whole
    // process's): Linux gives the file that bind makes the socket's own mode less the umask, so the
    // socket is made 0600 before bind and its file is never open to others (the 0700 folder keeps them
    // out as well, should a kernel not do so); a umask that took the owner's bits too is undone on the
    // name after bind, refusing a link (bind made a socket there, and no other user can write here).
    const bool bound =
        ::fchmod(fd, 0600) == 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    struct stat info {};
    const bool ownerOnly =
        bound && ::lstat(path.constData(), &info) == 0 && S_ISSOCK(info.st_mode) &&
        ((info.st_mode & 07777) == 0600 || ::fchmodat(AT_FDCWD, path.constData(), 0600, AT_SYMLINK_NOFOLLOW) == 0);
    if (!ownerOnly || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        if (bound) (void)::unlink(path.constData());
        return false;
    }
    m_listener = std::make_unique<Listener>(fd, std::move(onRequest));
    return true;
}

bool requestActivation(const QString& folder) {
    sockaddr_un address{};
    if (!socketAddress(socketPath(folder), address)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                ::send(fd, &activationRequest, 1, MSG_NOSIGNAL) == 1;
    if (sent) {
        // Until the running one has read the request and hung up, at most a second.
        pollfd wait{fd, POLLIN, 0};
        ::poll(&wait, 1, 1000);
    }
    ::close(fd);
    return sent;
}

QString instanceLockFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/kelpa-installer");
}

}  // namespace kelpa
