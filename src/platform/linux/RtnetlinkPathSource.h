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
// notifications. Netlink sockets belong to the network namespace of the thread that creates them:
// the subscription is made in the namespace of the thread that calls start(), and isSatisfied()
// queries the namespace of the thread that calls it. When the kernel cannot be asked (no socket, no
// answer in time) the path counts as unsatisfied. Destruction stops the thread.
class RtnetlinkPathSource final : public NetworkPathSource {
public:
    static constexpr auto threadName = "com.kelpa.installer.network";

    RtnetlinkPathSource();
    ~RtnetlinkPathSource() override;
    RtnetlinkPathSource(const RtnetlinkPathSource&) = delete;
    RtnetlinkPathSource& operator=(const RtnetlinkPathSource&) = delete;

    void start(std::function<void(bool satisfied)> onUpdate) override;
    bool isSatisfied() const override;

private:
    void run(int subscription, std::function<void(bool)> onUpdate);

    int m_wakeFd = -1;  // eventfd written by the destructor to end the thread
    std::unique_ptr<QThread> m_thread;
};

}  // namespace kelpa
