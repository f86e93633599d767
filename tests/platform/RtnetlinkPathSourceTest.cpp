// The rtnetlink path source on real links and routes, inside network namespaces the tests create.
// The test thread enters the client namespace before it creates the source, so the source's sockets
// and its thread belong to that namespace; it returns when the guard ends.
#include "platform/linux/RtnetlinkPathSource.h"

#include "CoroTest.h"
#include "NetworkNamespace.h"

#include <QThread>

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kelpa {
namespace {

using test::EnteredNetworkNamespace;
using test::spinUntil;
using test::VethNetwork;

constexpr auto changeLimit = std::chrono::seconds(10);

// Every update with the names of the thread it arrived on.
class UpdateRecorder {
public:
    std::function<void(bool)> callback() {
        return [this](bool satisfied) {
            char kernelName[16] = {};
            ::pthread_getname_np(::pthread_self(), kernelName, sizeof(kernelName));
            std::lock_guard lock(m_mutex);
            m_values.push_back(satisfied);
            m_threadNames.push_back(QThread::currentThread()->objectName());
            m_kernelNames.emplace_back(kernelName);
        };
    }
    std::size_t count() const { std::lock_guard lock(m_mutex); return m_values.size(); }
    bool last() const { std::lock_guard lock(m_mutex); return !m_values.empty() && m_values.back(); }
    bool waitForLast(bool expected) const {
        return spinUntil([&] { return count() > 0 && last() == expected; }, changeLimit);
    }
    std::vector<QString> threadNames() const { std::lock_guard lock(m_mutex); return m_threadNames; }
    std::vector<std::string> kernelNames() const { std::lock_guard lock(m_mutex); return m_kernelNames; }

private:
    mutable std::mutex m_mutex;
    std::vector<bool> m_values;
    std::vector<QString> m_threadNames;
    std::vector<std::string> m_kernelNames;
};

struct PathCase {
    const char* name;
    std::function<::testing::AssertionResult(VethNetwork&)> change;
    bool satisfied;
};

void PrintTo(const PathCase& pathCase, std::ostream* os) { *os << pathCase.name; }

class RtnetlinkPath : public ::testing::TestWithParam<PathCase> {};

// What counts as a path out, read on demand.
TEST_P(RtnetlinkPath, isSatisfiedReadsLinksAndRoutes) {
    KELPA_SKIP_WITHOUT_NETWORK_NAMESPACES();
    VethNetwork network;
    ASSERT_TRUE(network.setUp());
    ASSERT_TRUE(GetParam().change(network));
    EnteredNetworkNamespace inside(network.client());
    ASSERT_TRUE(inside.entered());
    EXPECT_EQ(RtnetlinkPathSource().isSatisfied(), GetParam().satisfied);
}

auto clientRoute(QStringList args) {
    return [args](VethNetwork& network) {
        auto deleted = network.deleteDefaultRoute();
        if (!deleted) return deleted;
        return network.client().ip(QStringList{QStringLiteral("route"), QStringLiteral("add")} + args);
    };
}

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
                     auto added = network.client().ip({QStringLiteral("nexthop"), QStringLiteral("add"), QStringLiteral("id"),
                                                       QStringLiteral("7"), QStringLiteral("via"),
                                                       QString::fromLatin1(VethNetwork::serverAddress), QStringLiteral("dev"),
                                                       QString::fromLatin1(VethNetwork::clientInterface)});
                     return added ? clientRoute({QStringLiteral("default"), QStringLiteral("nhid"), QStringLiteral("7")})(network)
                                  : added;
                 },
                 true},
        PathCase{"noDefaultRoute", [](VethNetwork& network) { return network.deleteDefaultRoute(); }, false},
        PathCase{"defaultRouteOverLoopback", clientRoute({QStringLiteral("default"), QStringLiteral("dev"), QStringLiteral("lo")}), false},
        PathCase{"unreachableDefaultRoute", clientRoute({QStringLiteral("unreachable"), QStringLiteral("default")}), false},
        PathCase{"blackholeDefaultRoute", clientRoute({QStringLiteral("blackhole"), QStringLiteral("default")}), false},
        PathCase{"interfaceDown", [](VethNetwork& network) { return network.setClientLinkUp(false); }, false},
        PathCase{"carrierLost", [](VethNetwork& network) { return network.setServerLinkUp(false); }, false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

struct Disruption {
    const char* name;
    std::function<::testing::AssertionResult(VethNetwork&)> cut;
    std::function<::testing::AssertionResult(VethNetwork&)> restore;
};

void PrintTo(const Disruption& disruption, std::ostream* os) { *os << disruption.name; }

class RtnetlinkUpdates : public ::testing::TestWithParam<Disruption> {};

// The source reports the path at the start and again after the changes that break and mend it, on
// its own named thread.
TEST_P(RtnetlinkUpdates, followLosingAndRegainingThePath) {
    KELPA_SKIP_WITHOUT_NETWORK_NAMESPACES();
    VethNetwork network;
    ASSERT_TRUE(network.setUp());
    EnteredNetworkNamespace inside(network.client());
    ASSERT_TRUE(inside.entered());

    UpdateRecorder updates;
    RtnetlinkPathSource source;
    source.start(updates.callback());
    ASSERT_TRUE(updates.waitForLast(true)) << "initial update";

    ASSERT_TRUE(GetParam().cut(network));
    EXPECT_TRUE(updates.waitForLast(false)) << "update after the cut";
    EXPECT_FALSE(source.isSatisfied());

    ASSERT_TRUE(GetParam().restore(network));
    EXPECT_TRUE(updates.waitForLast(true)) << "update after the repair";
    EXPECT_TRUE(source.isSatisfied());

    const QString fullName = QString::fromLatin1(RtnetlinkPathSource::threadName);
    const std::string kernelName = fullName.left(15).toStdString();  // the kernel keeps 15 characters
    for (const QString& name : updates.threadNames()) EXPECT_EQ(name, fullName);
    for (const std::string& name : updates.kernelNames()) EXPECT_EQ(name, kernelName);
}

INSTANTIATE_TEST_SUITE_P(
    Disruptions, RtnetlinkUpdates,
    ::testing::Values(
        Disruption{"clientLinkDown", [](VethNetwork& network) { return network.setClientLinkUp(false); },
                   [](VethNetwork& network) {
                       // Taking the link down dropped its routes; bring both back.
                       auto up = network.setClientLinkUp(true);
                       return up ? network.addDefaultRoute() : up;
                   }},
        Disruption{"carrierLost", [](VethNetwork& network) { return network.setServerLinkUp(false); },
                   [](VethNetwork& network) { return network.setServerLinkUp(true); }},
        Disruption{"defaultRouteDeleted", [](VethNetwork& network) { return network.deleteDefaultRoute(); },
                   [](VethNetwork& network) { return network.addDefaultRoute(); }}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace kelpa
