#pragma once

namespace kelpa {

// Hands the memory this process has freed back to the system. Called after a pass that needed much
// memory for a short while (the entry index of a large archive), so that it is not held for the
// rest of the installation. Any thread; never fails.
void returnFreedMemory();

}  // namespace kelpa
