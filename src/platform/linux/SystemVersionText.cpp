#include "platform/SystemVersionText.h"

#include <QSysInfo>

namespace kelpa {

QString systemVersionText() {
    // prettyProductName() reads /etc/os-release on every call; kernelVersion() is uname's release.
    return QSysInfo::prettyProductName() + QStringLiteral(" (Linux ") + QSysInfo::kernelVersion() + QLatin1Char(')');
}

}  // namespace kelpa
