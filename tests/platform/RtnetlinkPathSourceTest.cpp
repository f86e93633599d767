// The rtnetlink path source on real links and routes, inside network namespaces the tests create.
// The test thread enters the client namespace before it creates the source, so the source's sockets
// and its thread belong to that namespace; it returns when the guard ends.
#include "platform/linux/RtnetlinkPathSource.h"

#include "support/Log.h"

#include "testing/CoroTest.h"
#include "testing/NetworkNamespace.h"

#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kelpa {
namespace {

using test::EnteredNetworkNamespace;
using test::spinUntil;
using test::VethNetwork;

// Upper bound for each wait on the source. It is only reached when an expected change never
// arrives, so a generous value costs a passing run nothing.
constexpr auto changeLimit = std::chrono::seconds(10);

// Every update with the names of the thread it arrived on.
class UpdateRecorder {
public:
    // The returned function keeps a pointer to this recorder, so the recorder has to outlive the
    // source that calls it. The tests get that by declaring the recorder before the source, which
    // makes the source go first.
    std::function<void(bool)> callback() {
        return [this](bool satisfied) {
            // Linux limits a thread name to 15 characters and a terminating NUL, which is exactly
            // 16 bytes. A smaller buffer would make the call fail and leave the name empty.
            char kernelName[16] = {};
            ::pthread_getname_np(::pthread_self(), kernelName, sizeof(kernelName));
            // One lock covers the three appends, so a reader never sees a value whose thread names
            // are still to come.
            std::lock_guard lock(m_mutex);
            m_values.push_back(satisfied);
            m_threadNames.push_back(QThread::currentThread()->objectName());
            m_kernelNames.emplace_back(kernelName);
        };
    }
    std::size_t count() const {
        std::lock_guard lock(m_mutex);
        return m_values.size();
    }
    // False both for an unsatisfied path and for no update yet. A caller expecting false has to
    // rule out the empty case with count().
    bool last() const {
        std::lock_guard lock(m_mutex);
        return !m_values.empty() && m_values.back();
    }
    // Only the newest value matters, so repeated or intermediate reports do no harm: true, true,
    // false meets an expected false. A value that already matches returns at once, which is why
    // the tests alternate between true and false. The two locks taken here may be separate because
    // values are only ever added.
    bool waitForLast(bool expected) const {
        return spinUntil([&] { return count() > 0 && last() == expected; }, changeLimit);
    }
    // Returns a copy made under the lock, so the caller can walk it while the source's thread goes
    // on appending.
    std::vector<QString> threadNames() const {
        std::lock_guard lock(m_mutex);
        return m_threadNames;
    }
    std::vector<std::string> kernelNames() const {
        std::lock_guard lock(m_mutex);
        return m_kernelNames;
    }

private:
    // Mutable because the const readers lock it too. It guards the three vectors below, which are
    // written on the source's thread and read on the test's.
    mutable std::mutex m_mutex;
    std::vector<bool> m_values;
    std::vector<QString> m_threadNames;
    std::vector<std::string> m_kernelNames;
};

// One state of the network and the answer it should give. The change is applied to a freshly set
// up network, so each case describes only its difference from a working one.
struct PathCase {
    const char* name;
    std::function<::testing::AssertionResult(VethNetwork&)> change;
    bool satisfied;
};

// googletest finds this overload by argument-dependent lookup and prints the case's name in
// failures. Otherwise it would dump the bytes of the struct.
void PrintTo(const PathCase& pathCase, std::ostream* os) {
    *os << pathCase.name;
}

class RtnetlinkPath : public ::testing::TestWithParam<PathCase> {};

// What counts as a path out, read on demand.
TEST_P(RtnetlinkPath, isSatisfiedReadsLinksAndRoutes) {
    // The skip has to stand in the test body itself, since it works by returning from the function
    // it is in.
    KELPA_SKIP_WITHOUT_NETWORK_NAMESPACES();
    VethNetwork network;
    ASSERT_TRUE(network.setUp());
    ASSERT_TRUE(GetParam().change(network));
    EnteredNetworkNamespace inside(network.client());
    ASSERT_TRUE(inside.entered());
    // The source is never started here: the answer comes from a query made by this call alone,
    // with no earlier update to lean on. It is built while the guard is alive, so it looks at the
    // client's links and routes.
    EXPECT_EQ(RtnetlinkPathSource().isSatisfied(), GetParam().satisfied);
}

// Builds a change that replaces the default route instead of adding a second one. With the old
// route left in place the path could stay satisfied through it, and the kernel refuses another
// default of the same metric. The arguments are captured by value because the change runs long
// after this function has returned.
auto clientRoute(QStringList args) {
    return [args](VethNetwork& network) {
        auto deleted = network.deleteDefaultRoute();
        // A failed step is handed back as it is, so the test's assertion shows the message of the
        // command that went wrong.
        if (!deleted) return deleted;
        return network.client().ip(QStringList{QStringLiteral("route"), QStringLiteral("add")} + args);
    };
}

// The first three cases leave a usable way out, the other six do not. ipv4DefaultRoute changes
// nothing and so proves that the set-up alone is satisfied, without which the negative cases would
// mean little. carrierLost differs from interfaceDown in that the client's end stays
// administratively up: taking down one end of a veth pair removes the carrier of the other.
INSTANTIATE_TEST_SUITE_P(
    Paths, RtnetlinkPath,
    ::testing::Values(
        PathCase{"ipv4DefaultRoute", [](VethNetwork&) { return ::testing::AssertionSuccess(); }, true},
        PathCase{"ipv6DefaultRouteOnly",
                 [](VethNetwork& network) {
                     auto deleted = network.deleteDefaultRoute();
                     return deleted ? network.addDefaultRoute6() : deleted;
                 },
                 true},
        PathCase{"defaultRouteThroughNexthopObject",
                 [](VethNetwork& network) {
                     // The nexthop has to exist before a route can name it by its id 7. The route
                     // then gives only that id, not a gateway or device of its own, so the source
                     // has to cope with a route described indirectly.
                     auto added = network.client().ip(
                         {QStringLiteral("nexthop"), QStringLiteral("add"), QStringLiteral("id"), QStringLiteral("7"),
                          QStringLiteral("via"), QString::fromLatin1(VethNetwork::serverAddress), QStringLiteral("dev"),
                          QString::fromLatin1(VethNetwork::clientInterface)});
                     return added ? clientRoute({QStringLiteral("default"), QStringLiteral("nhid"),
                                                 QStringLiteral("7")})(network)
                                  : added;
                 },
                 true},
        PathCase{"noDefaultRoute", [](VethNetwork& network) { return network.deleteDefaultRoute(); }, false},
        PathCase{"defaultRouteOverLoopback",
                 clientRoute({QStringLiteral("default"), QStringLiteral("dev"), QStringLiteral("lo")}), false},
        PathCase{"unreachableDefaultRoute", clientRoute({QStringLiteral("unreachable"), QStringLiteral("default")}),
                 false},
        PathCase{"blackholeDefaultRoute", clientRoute({QStringLiteral("blackhole"), QStringLiteral("default")}), false},
        PathCase{"interfaceDown", [](VethNetwork& network) { return network.setClientLinkUp(false); }, false},
        PathCase{"carrierLost", [](VethNetwork& network) { return network.setServerLinkUp(false); }, false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A pair of changes that belong together: cut has to end a satisfied path and restore has to bring
// back everything cut took away, since the test expects true, false and true in turn.
struct Disruption {
    const char* name;
    std::function<::testing::AssertionResult(VethNetwork&)> cut;
    std::function<::testing::AssertionResult(VethNetwork&)> restore;
};

void PrintTo(const Disruption& disruption, std::ostream* os) {
    *os << disruption.name;
}

class RtnetlinkUpdates : public ::testing::TestWithParam<Disruption> {};

// The source reports the path at the start and again after the changes that break and mend it, on
// its own named thread.
TEST_P(RtnetlinkUpdates, followLosingAndRegainingThePath) {
    KELPA_SKIP_WITHOUT_NETWORK_NAMESPACES();
    VethNetwork network;
    ASSERT_TRUE(network.setUp());
    EnteredNetworkNamespace inside(network.client());
    ASSERT_TRUE(inside.entered());

    // Declared before the source so that it is destroyed after it, and no late update can reach a
    // dead recorder.
    UpdateRecorder updates;
    RtnetlinkPathSource source;
    source.start(updates.callback());
    // Stops the test if it fails, because the wait after the cut proves something only when the
    // last value was true before it.
    ASSERT_TRUE(updates.waitForLast(true)) << "initial update";

    ASSERT_TRUE(GetParam().cut(network));
    // Not fatal, so the repair is still tried and a failure shows which of the two directions is
    // broken.
    EXPECT_TRUE(updates.waitForLast(false)) << "update after the cut";
    // The direct query is made on the test's thread and has to agree with what the source's own
    // thread reported.
    EXPECT_FALSE(source.isSatisfied());

    ASSERT_TRUE(GetParam().restore(network));
    EXPECT_TRUE(updates.waitForLast(true)) << "update after the repair";
    EXPECT_TRUE(source.isSatisfied());

    const QString fullName = QString::fromLatin1(RtnetlinkPathSource::threadName);
    const std::string kernelName = fullName.left(15).toStdString();  // the kernel keeps 15 characters
    // Both names are checked for every update, the first one included, so a report made directly
    // from start() on the caller's thread would fail here.
    for (const QString& name : updates.threadNames()) EXPECT_EQ(name, fullName);
    for (const std::string& name : updates.kernelNames()) EXPECT_EQ(name, kernelName);
}

// The three cuts call for different repairs. Losing the carrier leaves the client's route
// configured, so raising the server's end is enough, while a deleted route has to be added again.
INSTANTIATE_TEST_SUITE_P(
    Disruptions, RtnetlinkUpdates,
    ::testing::Values(Disruption{"clientLinkDown", [](VethNetwork& network) { return network.setClientLinkUp(false); },
                                 [](VethNetwork& network) {
                                     // Taking the link down dropped its routes; bring both back.
                                     auto up = network.setClientLinkUp(true);
                                     // The link has to be up first, because the kernel refuses a
                                     // route through an interface that is down.
                                     return up ? network.addDefaultRoute() : up;
                                 }},
                      Disruption{"carrierLost", [](VethNetwork& network) { return network.setServerLinkUp(false); },
                                 [](VethNetwork& network) { return network.setServerLinkUp(true); }},
                      Disruption{"defaultRouteDeleted",
                                 [](VethNetwork& network) { return network.deleteDefaultRoute(); },
                                 [](VethNetwork& network) { return network.addDefaultRoute(); }}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A netlink datagram of one message and a terminating NLMSG_DONE, both with the given sequence.
template <typename Body>
QByteArray answerDatagram(std::uint16_t type, std::uint32_t sequence, const Body& body, QByteArray attributes = {}) {
    QByteArray datagram;
    nlmsghdr header{};
    // The length covers header, body and attributes but not the padding added below. For the route
    // message that is 16 + 12 + 8 = 36 bytes, for the link message 16 + 16 = 32.
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof(Body)) + attributes.size());
    header.nlmsg_type = type;
    header.nlmsg_flags = NLM_F_MULTI;
    header.nlmsg_seq = sequence;
    datagram.append(reinterpret_cast<const char*>(&header), sizeof(header));
    datagram.append(reinterpret_cast<const char*>(&body), sizeof(Body));
    datagram.append(attributes);
    // The next header has to start on a multiple of 4. A length of 37 would get 3 zero bytes; the
    // 32 and 36 bytes used here need none.
    datagram.append(QByteArray(static_cast<qsizetype>(NLMSG_ALIGN(datagram.size())) - datagram.size(), '\0'));
    nlmsghdr done{};
    done.nlmsg_len = NLMSG_LENGTH(sizeof(int));
    done.nlmsg_type = NLMSG_DONE;
    done.nlmsg_flags = NLM_F_MULTI;
    done.nlmsg_seq = sequence;
    const int status = 0;
    datagram.append(reinterpret_cast<const char*>(&done), sizeof(done));
    datagram.append(reinterpret_cast<const char*>(&status), sizeof(status));
    return datagram;
}

// A local process that writes forged dump answers to the source's query socket before the kernel's
// real ones arrive: a usable link and a default route through it, where there is no default route.
// Only the kernel's answers count, so the path stays unsatisfied.
TEST(RtnetlinkSenders, forgedAnswersFromAProcessAreIgnored) {
    KELPA_SKIP_WITHOUT_NETWORK_NAMESPACES();
    VethNetwork network;
    ASSERT_TRUE(network.setUp());
    // With the route gone the true answer is false, so a satisfied path could only come from the
    // forged messages.
    ASSERT_TRUE(network.deleteDefaultRoute());
    EnteredNetworkNamespace inside(network.client());
    ASSERT_TRUE(inside.entered());

    const int forger = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ASSERT_GE(forger, 0);
    // Interface indexes belong to a namespace, so the lookup has to follow entering the client's.
    // Zero means there is no such interface.
    const unsigned index = ::if_nametoindex(VethNetwork::clientInterface);
    ASSERT_NE(index, 0u);
    std::atomic<int> forged{0};
    // Takes the place of the source's query opener. It runs before the source has the socket and
    // can ask anything, so the forged datagrams are already first in its receive queue when the
    // kernel's answers arrive.
    auto forgingOpener = [&]() -> int {
        const int fd = RtnetlinkPathSource::openQuerySocket();
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;  // port 0: the kernel picks one
        socklen_t length = sizeof(local);
        // Binding now gives the socket its port, and getsockname reads it back as the forger's
        // destination. If either fails, nothing is forged and the count checked at the end stays
        // 0, so the test cannot pass by accident.
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
            return fd;

        ifinfomsg link{};
        link.ifi_family = AF_UNSPEC;
        link.ifi_index = static_cast<int>(index);
        link.ifi_flags = IFF_UP | IFF_RUNNING;
        // The destination length stays 0, which is what makes this a default route.
        rtmsg route{};
        route.rtm_family = AF_INET;
        route.rtm_table = RT_TABLE_MAIN;
        route.rtm_type = RTN_UNICAST;
        // Room for one attribute: a 4-byte header and the 4-byte interface index, 8 bytes in all.
        // The index goes in at RTA_LENGTH(0), right behind the header.
        QByteArray oif(RTA_SPACE(sizeof(std::uint32_t)), '\0');
        rtattr attribute{};
        attribute.rta_len = RTA_LENGTH(sizeof(std::uint32_t));
        attribute.rta_type = RTA_OIF;
        const std::uint32_t interface = index;
        std::memcpy(oif.data(), &attribute, sizeof(attribute));
        std::memcpy(oif.data() + RTA_LENGTH(0), &interface, sizeof(interface));

        sockaddr_nl target{};
        target.nl_family = AF_NETLINK;
        target.nl_pid = local.nl_pid;
        for (const QByteArray& datagram :
             {answerDatagram(RTM_NEWLINK, 1, link), answerDatagram(RTM_NEWROUTE, 2, route, oif)}) {
            // Counts only datagrams sent whole.
            if (::sendto(forger, datagram.constData(), static_cast<size_t>(datagram.size()), 0,
                         reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == datagram.size())
                ++forged;
        }
        return fd;
    };

    RtnetlinkPathSource source(&RtnetlinkPathSource::openSubscriptionSocket, forgingOpener);
    EXPECT_FALSE(source.isSatisfied());
    // Shows that both forgeries were really sent, so the answer above means they were ignored and
    // not that they never left.
    EXPECT_EQ(forged.load(), 2);
    ::close(forger);
}

// A UDP socket on loopback whose next read fails with ECONNREFUSED: it sent to a port nobody listens on.
int failingSocket() {
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (probe < 0 || ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    ::close(probe);  // its port is now closed
    // Non-blocking, so a read without a pending error would return at once instead of hanging its
    // caller.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Only a connected UDP socket is told of the ICMP port-unreachable answer, so a plain sendto
    // would not produce the error.
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::send(fd, "x", 1, 0) != 1)
        return -1;
    pollfd failed{fd, 0, 0};  // POLLERR is always reported
    // Waits until the error is pending. Polling does not consume it, so it is still there for the
    // source's first read.
    if (::poll(&failed, 1, 5000) != 1 || !(failed.revents & POLLERR)) return -1;
    return fd;
}

// A subscription that fails with an error other than EAGAIN or ENOBUFS is logged and opened again,
// and the path is reported afresh: the link goes down after the failure, before the new subscription
// exists, so only a fresh query can tell. Later changes are followed on the new subscription.
TEST(RtnetlinkUpdates, aFailedSubscriptionIsLoggedAndOpenedAgain) {
    KELPA_SKIP_WITHOUT_NETWORK_NAMESPACES();
    VethNetwork network;
    ASSERT_TRUE(network.setUp());
    EnteredNetworkNamespace inside(network.client());
    ASSERT_TRUE(inside.entered());

    std::mutex logMutex;
    std::vector<std::pair<QString, QString>> lines;
    // The sink can be called from the source's thread, hence the lock around the list.
    setLogSinkForTesting([&](const QString& message, const QString& category) {
        std::lock_guard lock(logMutex);
        lines.emplace_back(message, category);
    });
    std::atomic<int> opened{0};
    std::atomic<bool> firstFailed{false};
    std::atomic<bool> reopening{false};
    std::atomic<bool> linkCut{false};
    auto opener = [&]() -> int {
        // The first call gets the broken socket and every later one a real subscription. The old
        // value of the counter decides, so it also tells how often the source opened one.
        if (opened++ == 0) {
            const int fd = failingSocket();
            firstFailed = fd >= 0;
            return fd;
        }
        // Tells the test that the failure has been noticed. The opener then holds the source back,
        // so the link goes down while no subscription exists to announce it.
        reopening = true;
        spinUntil([&] { return linkCut.load(); }, changeLimit);  // the test cuts the link meanwhile
        return RtnetlinkPathSource::openSubscriptionSocket();
    };

    UpdateRecorder updates;
    {
        // The inner block ends the source before the sink is removed and before the lines are read
        // without the lock.
        RtnetlinkPathSource source(opener);
        source.start(updates.callback());
        ASSERT_TRUE(spinUntil([&] { return reopening.load(); }, changeLimit)) << "reopening after the failure";
        EXPECT_TRUE(firstFailed.load());
        EXPECT_TRUE(updates.last());
        const bool cut = network.setClientLinkUp(false);
        // Set before the result is asserted, so a failed cut does not leave the opener waiting for
        // its full time limit.
        linkCut = true;
        ASSERT_TRUE(cut);
        EXPECT_TRUE(updates.waitForLast(false)) << "report after reopening";
        // One broken and one working subscription: the source neither retried the first nor opened
        // a spare.
        EXPECT_EQ(opened.load(), 2);

        ASSERT_TRUE(network.setClientLinkUp(true));
        ASSERT_TRUE(network.addDefaultRoute());
        EXPECT_TRUE(updates.waitForLast(true)) << "change followed on the new subscription";
    }
    setLogSinkForTesting({});
    // One failure gives one line, not one for each attempt to read. The check is fatal because the
    // next ones index the first entry.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, QStringLiteral("NetworkMonitor"));
    EXPECT_TRUE(lines[0].first.contains(QString::fromLocal8Bit(std::strerror(ECONNREFUSED))))
        << lines[0].first.toStdString();
}

}  // namespace
}  // namespace kelpa
