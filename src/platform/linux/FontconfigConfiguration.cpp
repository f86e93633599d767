#include "platform/FontConfiguration.h"

#include <fontconfig/fontconfig.h>

namespace kelpa {

// The toolkit's font database takes fontconfig's current configuration: the one loaded here, when
// this call has ended first. Should both load at once, fontconfig keeps one and drops the other.
void loadSystemFontConfiguration() {
    (void)FcInit();
}

}  // namespace kelpa
