#pragma once

// Paths fixed when the suite was configured (compile definitions): the programs under test and the
// deployment values the installer under test was built with.
#ifndef KELPA_E2E_INSTALLER
#error "the end-to-end suite is built by tests/e2e/CMakeLists.txt"
#endif
