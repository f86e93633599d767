#include "platform/linux/RtnetlinkPathSource.h"

#include "platform/linux/Descriptor.h"

#include "support/Log.h"

#include <QThread>

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace kelpa {
namespace {

// Large enough for any single datagram of a dump (the kernel fills at most 32 KiB per datagram).
constexpr std::size_t receiveBufferSize = 64 * 1024;
// A dump answer that takes longer than this is treated as failed; keeps every wait bounded.
constexpr int replyTimeoutSeconds = 2;
// A dump that the kernel reports as interrupted by a concurrent change is tried again this often.
constexpr int dumpAttempts = 4;
// How long to wait before trying again to open a subscription that could not be opened.
constexpr int reopenDelayMilliseconds = 1000;
constexpr auto logCategory = "NetworkMonitor";

constexpr std::size_t align4(std::size_t length) {
    return (length + 3) & ~std::size_t{3};
}

template <typename T>
bool readAt(const char* data, std::size_t size, std::size_t offset, T* out) {
    if (offset > size || size - offset < sizeof(T)) return false;
    std::memcpy(out, data + offset, sizeof(T));
    return true;
}

// Calls f(type, payload, payloadSize) for each well-formed attribute in [data, data + size).
template <typename F>
void forEachAttribute(const char* data, std::size_t size, F&& f) {
    std::size_t offset = 0;
    rtattr attribute{};
    while (readAt(data, size, offset, &attribute)) {
        const std::size_t length = attribute.rta_len;
        if (length < sizeof(rtattr) || length > size - offset) return;
        const std::size_t header = align4(sizeof(rtattr));
        f(attribute.rta_type & NLA_TYPE_MASK, data + offset + header, length > header ? length - header : 0);
        offset += align4(length);
    }
}

template <typename T>
bool attributeValue(const char* payload, std::size_t size, T* out) {
    return readAt(payload, size, 0, out);
}

enum class DumpResult { done, interrupted, failed };

// Whether a datagram was sent by the kernel (port 0) rather than by a process.
bool fromKernel(const sockaddr_nl& sender, socklen_t length) {
    return length >= sizeof(sockaddr_nl) && sender.nl_family == AF_NETLINK && sender.nl_pid == 0;
}

// Sends one dump request of `type` with the given family header and hands the body of every answer
// message (its type, bytes and size) to onMessage.
template <typename Header, typename F>
DumpResult dump(int fd, std::uint16_t type, const Header& header, std::uint32_t sequence, F&& onMessage) {
    struct {
        nlmsghdr message;
        Header body;
    } request{};
    request.message.nlmsg_len = sizeof(request);
    request.message.nlmsg_type = type;
    request.message.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.message.nlmsg_seq = sequence;
    request.body = header;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0)
        return DumpResult::failed;

    std::vector<char> buffer(receiveBufferSize);
    bool interrupted = false;
    for (;;) {
        iovec vector{buffer.data(), buffer.size()};
        sockaddr_nl sender{};
        msghdr received{};
        received.msg_name = &sender;
        received.msg_namelen = sizeof(sender);
        received.msg_iov = &vector;
        received.msg_iovlen = 1;
        const ssize_t count = ::recvmsg(fd, &received, 0);
        if (count < 0) {
            if (errno == EINTR) continue;
            return DumpResult::failed;  // includes the reply time-out
        }
        // Any local process may send to this socket; only the kernel's answers count.
        if (!fromKernel(sender, received.msg_namelen)) continue;
        if (received.msg_flags & MSG_TRUNC) return DumpResult::failed;

        const auto size = static_cast<std::size_t>(count);
        std::size_t offset = 0;
        nlmsghdr message{};
        while (readAt(buffer.data(), size, offset, &message)) {
            const std::size_t length = message.nlmsg_len;
            if (length < sizeof(nlmsghdr) || length > size - offset) return DumpResult::failed;
            const char* body = buffer.data() + offset + align4(sizeof(nlmsghdr));
            const std::size_t bodySize = length - align4(sizeof(nlmsghdr));
            offset += align4(length);
            if (message.nlmsg_seq != sequence) continue;  // a late answer to an earlier request
            if (message.nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
            if (message.nlmsg_type == NLMSG_DONE) {
                int status = 0;  // a dump that failed in the kernel ends with a negative errno here
                if (readAt(body, bodySize, 0, &status) && status < 0) return DumpResult::failed;
                return interrupted ? DumpResult::interrupted : DumpResult::done;
            }
            if (message.nlmsg_type == NLMSG_ERROR) return DumpResult::failed;
            onMessage(message.nlmsg_type, body, bodySize);
        }
    }
}

// Whether traffic can leave through this link: administratively up, carrier and operational state
// up, and not a loopback interface (a route over lo never leaves the machine).
bool linkIsUsable(const char* body, std::size_t size) {
    ifinfomsg info{};
    if (!readAt(body, size, 0, &info)) return false;
    const auto flags = info.ifi_flags;
    if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK)) return false;
    bool operational = (flags & IFF_RUNNING) != 0;
    const std::size_t attributes = align4(sizeof(ifinfomsg));
    if (attributes <= size) {
        forEachAttribute(
            body + attributes, size - attributes, [&](unsigned type, const char* payload, std::size_t length) {
                std::uint8_t state = 0;
                if (type == IFLA_OPERSTATE && attributeValue(payload, length, &state) && state == IF_OPER_UP)
                    operational = true;
            });
    }
    return operational;
}

// The interfaces a default route leaves through, or nothing when the message is not a unicast default
// route of IPv4 or IPv6 outside the local table.
std::vector<int> defaultRouteInterfaces(const char* body, std::size_t size) {
    rtmsg route{};
    if (!readAt(body, size, 0, &route)) return {};
    if (route.rtm_family != AF_INET && route.rtm_family != AF_INET6) return {};
    if (route.rtm_dst_len != 0 || route.rtm_type != RTN_UNICAST) return {};

    std::vector<int> interfaces;
    std::uint32_t table = route.rtm_table;
    const std::size_t attributes = align4(sizeof(rtmsg));
    if (attributes > size) return {};
    forEachAttribute(body + attributes, size - attributes, [&](unsigned type, const char* payload, std::size_t length) {
        std::uint32_t value = 0;
        if (type == RTA_TABLE && attributeValue(payload, length, &value)) table = value;
        if (type == RTA_OIF && attributeValue(payload, length, &value)) interfaces.push_back(static_cast<int>(value));
        if (type == RTA_MULTIPATH) {
            std::size_t offset = 0;
            rtnexthop hop{};
            while (readAt(payload, length, offset, &hop) && hop.rtnh_len >= sizeof(rtnexthop) &&
                   hop.rtnh_len <= length - offset) {
                interfaces.push_back(hop.rtnh_ifindex);
                offset += align4(hop.rtnh_len);
            }
        }
    });
    if (table == RT_TABLE_LOCAL) return {};
    return interfaces;
}

enum class PathAnswer { satisfied, unsatisfied, retry };

PathAnswer queryPath(int fd, std::uint32_t& sequence) {
    std::unordered_set<int> usable;
    ifinfomsg linkRequest{};
    linkRequest.ifi_family = AF_UNSPEC;
    const DumpResult links =
        dump(fd, RTM_GETLINK, linkRequest, ++sequence, [&](std::uint16_t type, const char* body, std::size_t size) {
            ifinfomsg info{};
            if (type == RTM_NEWLINK && readAt(body, size, 0, &info) && linkIsUsable(body, size))
                usable.insert(info.ifi_index);
        });
    if (links == DumpResult::failed) return PathAnswer::unsatisfied;

    bool satisfied = false;
    rtmsg routeRequest{};
    routeRequest.rtm_family = AF_UNSPEC;
    const DumpResult routes =
        dump(fd, RTM_GETROUTE, routeRequest, ++sequence, [&](std::uint16_t type, const char* body, std::size_t size) {
            if (type != RTM_NEWROUTE || satisfied) return;
            for (int index : defaultRouteInterfaces(body, size))
                if (usable.contains(index)) satisfied = true;
        });
    if (routes == DumpResult::failed) return PathAnswer::unsatisfied;
    if (links == DumpResult::interrupted || routes == DumpResult::interrupted) return PathAnswer::retry;
    return satisfied ? PathAnswer::satisfied : PathAnswer::unsatisfied;
}

int openRouteSocket(int extraFlags) {
    return ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | extraFlags, NETLINK_ROUTE);
}

struct Drained {
    bool changed = false;  // the kernel announced at least one change, or some were lost
    int error = 0;         // the errno that ended the socket, 0 while it works
};

// Reads what is queued on the subscription, at most a bounded batch so that a flood of changes still
// yields updates. Datagrams that do not come from the kernel are read and ignored.
Drained drainNotifications(int fd, std::vector<char>& buffer) {
    Drained drained;
    for (int datagrams = 0; datagrams < 1024; ++datagrams) {
        sockaddr_nl sender{};
        socklen_t senderLength = sizeof(sender);
        const ssize_t count = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (count >= 0) {
            if (fromKernel(sender, senderLength)) drained.changed = true;
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return drained;
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {  // messages were lost: still a change
            drained.changed = true;
            continue;
        }
        drained.error = errno;
        return drained;
    }
    return drained;
}

QString errorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

void nameCurrentThread() {
    // The kernel keeps at most 15 characters of a thread's name; QThread carries the full name.
    const std::string name(RtnetlinkPathSource::threadName);
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

int RtnetlinkPathSource::openSubscriptionSocket() {
    Descriptor fd(openRouteSocket(SOCK_NONBLOCK));
    if (fd.get() < 0) return -1;
    // Room for bursts (an interface going down produces a message per route and address); an overrun
    // is survivable anyway: it is reported as ENOBUFS and handled as a change.
    const int bufferSize = 1 << 20;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) < 0) return -1;
    return fd.release();
}

int RtnetlinkPathSource::openQuerySocket() {
    return openRouteSocket(0);
}

RtnetlinkPathSource::RtnetlinkPathSource(std::function<int()> openSubscription, std::function<int()> openQuery)
    : m_openSubscription(std::move(openSubscription)),
      m_openQuery(std::move(openQuery)),
      m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RtnetlinkPathSource::~RtnetlinkPathSource() {
    if (m_thread) {
        const std::uint64_t one = 1;
        if (m_wakeFd >= 0) {
            [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof(one));
        }
        m_thread->wait();
    }
    if (m_wakeFd >= 0) ::close(m_wakeFd);
}

void RtnetlinkPathSource::start(std::function<void(bool satisfied)> onUpdate) {
    if (m_thread) return;
    // Opened here, on the caller's thread, so that the subscription watches the caller's namespace;
    // the thread created below inherits that namespace for its own queries and new subscriptions.
    const int subscription = m_openSubscription();
    m_thread.reset(QThread::create([this, subscription, onUpdate = std::move(onUpdate)] {
        nameCurrentThread();
        run(subscription, onUpdate);
    }));
    m_thread->setObjectName(QString::fromLatin1(threadName));
    m_thread->start();
}

bool RtnetlinkPathSource::waitForWake(int milliseconds) const {
    pollfd wake{m_wakeFd, POLLIN, 0};
    return ::poll(&wake, 1, milliseconds) > 0;
}

void RtnetlinkPathSource::run(int subscriptionFd, std::function<void(bool)> onUpdate) {
    Descriptor subscription(subscriptionFd);
    int openError = subscription.get() < 0 ? errno : 0;
    onUpdate(isSatisfied());
    // Without a way to be woken the thread could never be stopped.
    if (m_wakeFd < 0) return;

    std::vector<char> buffer(receiveBufferSize);
    bool openFailureLogged = false;
    bool freshlyOpened = false;  // no notification read since the last reopening
    for (;;) {
        if (subscription.get() < 0) {
            if (!openFailureLogged) {
                log(QStringLiteral("Network path subscription could not be opened: '") + errorText(openError) +
                        QStringLiteral("'; trying again every second"),
                    QLatin1String(logCategory));
                openFailureLogged = true;
            }
            if (waitForWake(reopenDelayMilliseconds)) return;
            subscription.reset(m_openSubscription());
            if (subscription.get() < 0) {
                openError = errno;
                continue;
            }
            openFailureLogged = false;
            freshlyOpened = true;
            onUpdate(isSatisfied());  // changes while there was no subscription went unseen
            continue;
        }

        pollfd watched[2] = {{subscription.get(), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno != EINTR && waitForWake(reopenDelayMilliseconds)) return;
            continue;
        }
        if (watched[1].revents) return;
        if (!watched[0].revents) continue;
        const Drained drained = drainNotifications(subscription.get(), buffer);
        if (drained.error == 0) {
            freshlyOpened = false;
            if (drained.changed) onUpdate(isSatisfied());
            continue;
        }
        log(QStringLiteral("Network path subscription failed: '") + errorText(drained.error) +
                QStringLiteral("'; opening it again"),
            QLatin1String(logCategory));
        subscription.reset();
        // A socket that fails again at once is not reopened in a tight loop.
        if (freshlyOpened && waitForWake(reopenDelayMilliseconds)) return;
        subscription.reset(m_openSubscription());
        if (subscription.get() < 0) {
            openError = errno;
            openFailureLogged = true;  // this failure was just logged
            continue;
        }
        freshlyOpened = true;
        onUpdate(isSatisfied());  // changes may have been lost with the old socket
    }
}

bool RtnetlinkPathSource::isSatisfied() const {
    Descriptor fd(m_openQuery());
    if (fd.get() < 0) return false;
    const timeval timeout{replyTimeoutSeconds, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::uint32_t sequence = 0;
    for (int attempt = 1; attempt < dumpAttempts; ++attempt) {
        const PathAnswer answer = queryPath(fd.get(), sequence);
        if (answer != PathAnswer::retry) return answer == PathAnswer::satisfied;
    }
    return queryPath(fd.get(), sequence) == PathAnswer::satisfied;
}

}  // namespace kelpa
