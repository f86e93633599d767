#include "platform/InstanceLock.h"

#include "platform/PrivateFolder.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>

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

}  // namespace

struct InstanceLock::Listener {
    QLocalServer server;
};

InstanceLock::InstanceLock(int fd, QString folder) : m_fd(fd), m_folder(std::move(folder)) {}

InstanceLock::~InstanceLock() {
    stopListening();
    ::close(m_fd);  // releases the lock
}

void InstanceLock::stopListening() {
    if (!m_listener) return;
    m_listener.reset();
    QLocalServer::removeServer(m_folder + QLatin1String(socketName));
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
    m_listener = std::make_unique<Listener>();
    QLocalServer& server = m_listener->server;
    // Only this user reaches the socket (its folder is owner-only too).
    server.setSocketOptions(QLocalServer::UserAccessOption);
    const QString path = m_folder + QLatin1String(socketName);
    // Holding the lock, any socket file there is a leftover of an installer that ended.
    QLocalServer::removeServer(path);
    if (!server.listen(path)) {
        m_listener.reset();
        return false;
    }
    QObject::connect(&server, &QLocalServer::newConnection, &server, [&server, onRequest = std::move(onRequest)] {
        while (QLocalSocket* socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, onRequest] {
                if (socket->readAll().contains(activationRequest)) onRequest();
                socket->disconnectFromServer();
            });
        }
    });
    return true;
}

bool requestActivation(const QString& folder) {
    const QByteArray path = QFile::encodeName(folder + QLatin1String(socketName));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= static_cast<qsizetype>(sizeof address.sun_path)) return false;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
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
