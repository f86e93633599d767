#pragma once

#include <compare>

namespace kelpa {

// A system version as three numbers, compared number by number: what the machine check decides on.
// The text shown to people and sent with events is the platform's systemVersionText().
struct SystemVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;

    friend auto operator<=>(const SystemVersion&, const SystemVersion&) = default;
};

}  // namespace kelpa
