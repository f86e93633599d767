/*
 * Works on the given text alone and never asks the system.
 */
#include "MachineFacts.h"

#include <QRegularExpression>

namespace kelpa {

std::optional<SystemVersion> parseSystemVersion(const QString& release) {
    static const QRegularExpression pattern(QStringLiteral("^(\\d+)(?:\\.(\\d+))?(?:\\.(\\d+))?"));
    const auto match = pattern.match(release);
    if (!match.hasMatch()) return std::nullopt;
    bool ok = true;
    SystemVersion version;
    version.major = match.captured(1).toInt(&ok);
    // The pattern admits any number of digits, so a major too large for int ends here.
    if (!ok) return std::nullopt;
    // A missing part captures as empty and converts to 0: "6.1" gives 6, 1, 0.
    version.minor = match.captured(2).toInt();
    version.patch = match.captured(3).toInt();
    return version;
}

std::optional<qint32> processorCapabilityForMachine(const QString& machine, const QStringList& supported) {
    if (supported.contains(machine)) return 1;
    return std::nullopt;
}

}  // namespace kelpa
