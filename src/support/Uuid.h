#pragma once

#include <QString>

namespace kelpa {

// A fresh random UUID in the upper-case 8-4-4-4-12 form, 36 characters.
QString newUuidString();

}  // namespace kelpa
