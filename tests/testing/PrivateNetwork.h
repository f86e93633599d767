#pragma once

namespace kelpa::test {

// Whether this test process runs in a network namespace of its own with only loopback up, so that
// nothing it sends can leave the machine (a host-name lookup then fails at once, locally). Entered
// before main while the process has a single thread; false when that was not allowed (not root).
bool inPrivateNetwork();

}  // namespace kelpa::test
