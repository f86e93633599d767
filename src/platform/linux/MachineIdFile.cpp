// The platform UUID on Linux: the machine identifier that systemd (or D-Bus) keeps in a file.
#include "platform/PlatformUUID.h"

#include <QFile>
#include <QRegularExpression>

namespace kelpa {

QStringList defaultMachineIdFiles() {
    return {QStringLiteral("/etc/machine-id"), QStringLiteral("/var/lib/dbus/machine-id")};
}

std::optional<QString> platformUUID(const QStringList& machineIdFiles) {
    static const QRegularExpression wellFormed(QStringLiteral("^[0-9a-fA-F]{32}$"));
    for (const QString& path : machineIdFiles) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        // The file is one line; an empty file or "uninitialized" (first boot) names no machine.
        const QString id = QString::fromLatin1(file.read(64)).trimmed();
        if (wellFormed.match(id).hasMatch()) return id;
    }
    return std::nullopt;
}

}  // namespace kelpa
