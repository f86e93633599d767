#pragma once

#include "support/FileIdentity.h"

#include <optional>

namespace kelpa {

// The identity of the file an open descriptor refers to; none when it cannot be read.
std::optional<FileIdentity> fileIdentityOf(int descriptor);

}  // namespace kelpa
