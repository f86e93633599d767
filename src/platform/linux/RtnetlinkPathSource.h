#pragma once

#include "platform/NetworkPathSource.h"

#include <functional>
#include <memory>

class QThread;

namespace kelpa {

// The network path on Linux, read from rtnetlink. The path is satisfied when a unicast default route
// (IPv4 or IPv6, any routing table) leaves through an interface that is up and running and is not a
// loopback interface.
//
// start() subscribes to link, address and route notifications and runs a thread named
// "com.kelpa.installer.network" that reports the path once at once and again after every batch of
// notifications. Only what the kernel sends counts: datagrams from any other sender (a local process
// can write to a netlink socket) are ignored. ENOBUFS only means notifications were lost and counts
// as a change; when the subscription fails with any other error, the failure is logged, a new
// subscription is opened (retried every second while that fails) and the path is reported afresh,
// since changes may have been missed. Netlink sockets belong to the network namespace of the
// thread that creates them: the subscription is made in the namespace of the thread that calls
// start() (the thread inherits it), and isSatisfied() queries the namespace of the thread that calls
// it. When the kernel cannot be asked (no socket, no answer in time) the path counts as unsatisfied.
// Destruction stops the thread.
class RtnetlinkPathSource final : public NetworkPathSource {
public:
    static constexpr auto threadName = "com.kelpa.installer.network";

    // A socket subscribed to every change of links, addresses and routes (non-blocking), or -1.
    static int openSubscriptionSocket();
    // A socket for one query of links and routes, or -1.
    static int openQuerySocket();

    // The openers are called for every socket the source needs (tests hand it sockets they prepared).
    explicit RtnetlinkPathSource(std::function<int()> openSubscription = &RtnetlinkPathSource::openSubscriptionSocket,
                                 std::function<int()> openQuery = &RtnetlinkPathSource::openQuerySocket);
    ~RtnetlinkPathSource() override;
    RtnetlinkPathSource(const RtnetlinkPathSource&) = delete;
    RtnetlinkPathSource& operator=(const RtnetlinkPathSource&) = delete;

    void start(std::function<void(bool satisfied)> onUpdate) override;
    bool isSatisfied() const override;

private:
    void run(int subscription, std::function<void(bool)> onUpdate);
    // Waits up to the given time for the destructor's wake-up; true when it came.
    bool waitForWake(int milliseconds) const;

    std::function<int()> m_openSubscription;
    std::function<int()> m_openQuery;
    int m_wakeFd = -1;  // eventfd written by the destructor to end the thread
    std::unique_ptr<QThread> m_thread;
};

}  // namespace kelpa
