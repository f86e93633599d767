/*
 * Builds throwaway Linux networks for tests by running the ip tool: two named namespaces joined by
 * a veth pair, with addresses and an IPv4 default route. The commands go through runIp(), which
 * turns the exit status into an assertion result. Constructors cannot return a failure, so they
 * keep an error text that setUp(), ip() and entered() report later. EnteredNetworkNamespace moves
 * the calling thread into a namespace for its own lifetime, which waitForClientState() uses to
 * open a socket there. The link and route methods need a setUp() that succeeded.
 */
#include "testing/NetworkNamespace.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace kelpa::test {
namespace {

const auto namespaceFolder = QStringLiteral("/run/netns");
// The pattern in removeAbandonedNamespaces() spells this prefix out again, so both must change
// together or leftovers are no longer recognised.
const auto namePrefix = QStringLiteral("kelpa-t");

// Looks through PATH first, then in the sbin folders, which the PATH of some accounts leaves out.
// Empty when neither search finds the tool.
QString ipTool() {
    QString found = QStandardPaths::findExecutable(QStringLiteral("ip"));
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(QStringLiteral("ip"),
                                               {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return found;
}

::testing::AssertionResult runIp(const QStringList& args, QByteArray* output = nullptr) {
    const QString tool = ipTool();
    const QString commandLine = QStringLiteral("ip ") + args.join(QLatin1Char(' '));
    if (tool.isEmpty()) return ::testing::AssertionFailure() << "no ip tool for: " << commandLine.toStdString();
    QProcess process;
    // Error output joins normal output, so the text read below carries the tool's own message when
    // a command fails.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(tool, args);
    // Waits up to 15 seconds without needing an event loop. It also returns false when the process
    // could not be started, so that case ends in the same failure.
    if (!process.waitForFinished(15000)) {
        process.kill();
        process.waitForFinished(2000);
        return ::testing::AssertionFailure() << commandLine.toStdString() << ": did not finish";
    }
    const QByteArray printed = process.readAll();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return ::testing::AssertionFailure() << commandLine.toStdString() << ": exit " << process.exitCode() << ": "
                                             << QString::fromLocal8Bit(printed).trimmed().toStdString();
    }
    // Written on success only; after a failure the caller's buffer keeps its former content.
    if (output) *output = printed;
    return ::testing::AssertionSuccess();
}

// Namespaces of test processes that no longer run (a crash skips the destructors).
void removeAbandonedNamespaces() {
    static const QRegularExpression pattern(QStringLiteral("^kelpa-t(\\d+)-"));
    // A missing folder gives an empty list, so the first run on a machine simply has nothing to
    // remove.
    const QStringList names = QDir(namespaceFolder).entryList(QDir::Files | QDir::System | QDir::Hidden);
    for (const QString& name : names) {
        const auto match = pattern.match(name);
        if (!match.hasMatch()) continue;
        // The owner's process id is part of the name: kelpa-t4321-1-client yields 4321.
        const pid_t owner = match.captured(1).toInt();
        // Signal 0 sends nothing and only asks whether the process exists. Only ESRCH proves it is
        // gone; EPERM means it runs under another user, so its namespace stays.
        if (owner == ::getpid() || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
        [[maybe_unused]] const auto removed = runIp({QStringLiteral("netns"), QStringLiteral("delete"), name});
    }
}

// Call this straight after the failing call, since a later system call may overwrite errno.
QString errnoText(const char* what) {
    return QString::fromLatin1(what) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

}  // namespace

// An empty text means both requirements are met. Creating a namespace can still fail afterwards,
// for instance for root in a restricted container; the constructor records that.
QString networkNamespaceUnavailableReason() {
    if (::geteuid() != 0) return QStringLiteral("network namespace tests need root");
    if (ipTool().isEmpty()) return QStringLiteral("network namespace tests need the ip tool (iproute2)");
    return {};
}

NetworkNamespace::NetworkNamespace(const QString& role) {
    static std::once_flag cleaned;
    // Runs once per process, before its first namespace is added, so leftovers of crashed runs do
    // not pile up.
    std::call_once(cleaned, removeAbandonedNamespaces);
    static std::atomic<int> counter{0};
    // Process id and counter keep names apart between parallel test processes and within one
    // process. In process 4321 the first namespace with the role client becomes
    // kelpa-t4321-1-client.
    m_name = namePrefix + QString::number(::getpid()) + QLatin1Char('-') + QString::number(++counter) +
             QLatin1Char('-') + role;
    const auto added = runIp({QStringLiteral("netns"), QStringLiteral("add"), m_name});
    m_created = bool(added);
    if (!m_created) m_error = QString::fromStdString(added.message());
}

NetworkNamespace::~NetworkNamespace() {
    // A namespace that this object failed to add is not its own to delete.
    if (m_created) {
        [[maybe_unused]] const auto removed = runIp({QStringLiteral("netns"), QStringLiteral("delete"), m_name});
    }
}

QString NetworkNamespace::path() const {
    return namespaceFolder + QLatin1Char('/') + m_name;
}

::testing::AssertionResult NetworkNamespace::ip(const QStringList& args, QByteArray* output) const {
    if (!m_created) return ::testing::AssertionFailure() << "namespace not created: " << m_error.toStdString();
    // With -n the tool itself enters the namespace, so the calling thread stays where it is.
    return runIp(QStringList{QStringLiteral("-n"), m_name} + args, output);
}

// setns() moves only the calling thread, so the object must be destroyed on the thread that made
// it. Threads started meanwhile inherit the entered namespace and do not come back with it.
EnteredNetworkNamespace::EnteredNetworkNamespace(const NetworkNamespace& target) {
    // The way back is opened before anything changes. thread-self is needed because /proc/self
    // describes the main thread, which may be in another namespace.
    m_original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_original < 0) {
        m_error = errnoText("open /proc/thread-self/ns/net");
        return;
    }
    const int fd = ::open(target.path().toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        m_error = errnoText("open namespace");
    } else {
        if (::setns(fd, CLONE_NEWNET) != 0) m_error = errnoText("setns");
        ::close(fd);
    }
    if (!m_error.isEmpty()) {
        ::close(m_original);
        // -1 tells the destructor that the thread never moved and there is nothing to restore.
        m_original = -1;
    }
}

EnteredNetworkNamespace::~EnteredNetworkNamespace() {
    if (m_original < 0) return;
    // Going back cannot fail for a namespace this thread was in; if it did, every later test on this
    // thread would run in the wrong place, so stop here.
    if (::setns(m_original, CLONE_NEWNET) != 0) std::abort();
    ::close(m_original);
}

::testing::AssertionResult EnteredNetworkNamespace::entered() const {
    if (m_error.isEmpty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << m_error.toStdString();
}

VethNetwork::VethNetwork() : m_client(QStringLiteral("client")), m_server(QStringLiteral("server")) {}

::testing::AssertionResult VethNetwork::setUp() {
    if (!m_client.isValid()) return ::testing::AssertionFailure() << m_client.creationError().toStdString();
    if (!m_server.isValid()) return ::testing::AssertionFailure() << m_server.creationError().toStdString();
    const QString client = QString::fromLatin1(clientInterface);
    const QString server = QString::fromLatin1(serverInterface);
    // Both ends are created directly inside their namespaces, so the names cannot clash with the
    // host's interfaces or with another test process's.
    auto result = runIp({QStringLiteral("link"), QStringLiteral("add"), client, QStringLiteral("netns"),
                         m_client.name(), QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
                         QStringLiteral("name"), server, QStringLiteral("netns"), m_server.name()});
    if (!result) return result;
    // Addresses are set before the links go up, so an interface that comes up already has them.
    // The /30 covers just the two ends, and nodad makes the IPv6 addresses usable at once instead
    // of after duplicate address detection. The order of the last two rows matters little, as a
    // veth end has a carrier only once both ends are up.
    const struct {
        const NetworkNamespace& space;
        QStringList args;
    } steps[] = {
        {m_client,
         {QStringLiteral("addr"), QStringLiteral("add"), QString::fromLatin1(clientAddress) + QStringLiteral("/30"),
          QStringLiteral("dev"), client}},
        {m_server,
         {QStringLiteral("addr"), QStringLiteral("add"), QString::fromLatin1(serverAddress) + QStringLiteral("/30"),
          QStringLiteral("dev"), server}},
        {m_client,
         {QStringLiteral("addr"), QStringLiteral("add"), QString::fromLatin1(clientAddress6) + QStringLiteral("/64"),
          QStringLiteral("dev"), client, QStringLiteral("nodad")}},
        {m_server,
         {QStringLiteral("addr"), QStringLiteral("add"), QString::fromLatin1(serverAddress6) + QStringLiteral("/64"),
          QStringLiteral("dev"), server, QStringLiteral("nodad")}},
        {m_client, {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}},
        {m_server, {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}},
        {m_server, {QStringLiteral("link"), QStringLiteral("set"), server, QStringLiteral("up")}},
        {m_client, {QStringLiteral("link"), QStringLiteral("set"), client, QStringLiteral("up")}},
    };
    for (const auto& step : steps) {
        result = step.space.ip(step.args);
        if (!result) return result;
    }
    result = waitForClientState(true);
    if (!result) return result;
    // Comes last because the kernel refuses a gateway that it cannot yet reach through an
    // interface that is up.
    return addDefaultRoute();
}

::testing::AssertionResult VethNetwork::waitForClientState(bool up) {
    // The kernel applies carrier changes of a veth pair asynchronously (up to a second later). A
    // link-notification socket opened in the client's namespace wakes the check on every change.
    int notifications = -1;
    {
        // A socket belongs for good to the namespace it was created in. The thread can therefore
        // return at the end of this block while the socket goes on reporting the client's links.
        // Binding before the first query also means that a change between query and poll is
        // queued, not missed.
        EnteredNetworkNamespace inClient(m_client);
        if (auto entered = inClient.entered(); !entered) return entered;
        notifications = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_LINK;
        if (notifications >= 0 &&
            ::bind(notifications, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(notifications);
            notifications = -1;
        }
    }
    if (notifications < 0) return ::testing::AssertionFailure() << errnoText("link notification socket").toStdString();

    // For down, any state other than UP will do. Requiring the word state as well keeps empty
    // output from passing as down.
    const QByteArray wanted = up ? QByteArrayLiteral(" state UP ") : QByteArrayLiteral(" state ");
    QByteArray shown;
    const QDeadlineTimer deadline(5000);
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    for (;;) {
        result = m_client.ip({QStringLiteral("-o"), QStringLiteral("link"), QStringLiteral("show"),
                              QStringLiteral("dev"), QString::fromLatin1(clientInterface)},
                             &shown);
        // With up false, "state DOWN" or "state LOWERLAYERDOWN" ends the loop and "state UP" keeps
        // it waiting. A failed command ends it too, and its result is returned.
        if (!result || (shown.contains(" state UP ") == up && shown.contains(wanted))) break;
        // Tested only after a query, so a poll that runs into the deadline is still followed by
        // one last look at the link.
        if (deadline.hasExpired()) {
            result = ::testing::AssertionFailure()
                     << "client link did not become " << (up ? "up" : "down") << ": " << shown.trimmed().toStdString();
            break;
        }
        // Sleeps until the next link notification (or the deadline), then drains what arrived.
        pollfd waiting{notifications, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(deadline.remainingTime())) > 0) {
            char buffer[8192];
            // The messages are only a wake-up call and are not parsed; the next query reads the
            // real state. Left in the queue, they would make every later poll return at once.
            while (::recv(notifications, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
            }
        }
    }
    ::close(notifications);
    return result;
}

::testing::AssertionResult VethNetwork::setClientLinkUp(bool up) {
    // Taking the interface down makes the kernel drop the IPv4 routes through it, so the default
    // route has to be added again once the link is back.
    auto result = m_client.ip({QStringLiteral("link"), QStringLiteral("set"), QString::fromLatin1(clientInterface),
                               up ? QStringLiteral("up") : QStringLiteral("down")});
    return result ? waitForClientState(up) : result;
}

::testing::AssertionResult VethNetwork::setServerLinkUp(bool up) {
    // Changes the far end but waits for the client, which loses its carrier while its own
    // interface stays enabled, like a pulled cable.
    auto result = m_server.ip({QStringLiteral("link"), QStringLiteral("set"), QString::fromLatin1(serverInterface),
                               up ? QStringLiteral("up") : QStringLiteral("down")});
    return result ? waitForClientState(up) : result;
}

::testing::AssertionResult VethNetwork::addDefaultRoute() {
    // With replace, the call also succeeds when a default route is already there, so it can be
    // repeated.
    return m_client.ip({QStringLiteral("-4"), QStringLiteral("route"), QStringLiteral("replace"),
                        QStringLiteral("default"), QStringLiteral("via"), QString::fromLatin1(serverAddress)});
}

::testing::AssertionResult VethNetwork::deleteDefaultRoute() {
    // Unlike adding, this fails when there is no IPv4 default route to delete.
    return m_client.ip(
        {QStringLiteral("-4"), QStringLiteral("route"), QStringLiteral("delete"), QStringLiteral("default")});
}

::testing::AssertionResult VethNetwork::addDefaultRoute6() {
    // setUp() does not call this, so the client has no IPv6 default route from here until a test
    // asks for one.
    return m_client.ip({QStringLiteral("-6"), QStringLiteral("route"), QStringLiteral("replace"),
                        QStringLiteral("default"), QStringLiteral("via"), QString::fromLatin1(serverAddress6)});
}

}  // namespace kelpa::test
