#include "platform/MachineFacts.h"

#include <sys/utsname.h>

#ifndef KELPA_SUPPORTED_MACHINES
#error "KELPA_SUPPORTED_MACHINES names the processors the product is built for"
#endif

namespace kelpa {
namespace {

// The kernel's uname(2); "machine" and "release" are what the answers are made of.
class LinuxMachineFacts final : public MachineFacts {
public:
    std::optional<qint32> processorCapability() const override {
        utsname name{};
        if (uname(&name) != 0) return std::nullopt;
        const QStringList supported =
            QString::fromLatin1(KELPA_SUPPORTED_MACHINES).split(QLatin1Char(','), Qt::SkipEmptyParts);
        return processorCapabilityForMachine(QString::fromLatin1(name.machine), supported);
    }

    SystemVersion systemVersion() const override {
        utsname name{};
        if (uname(&name) != 0) return {};
        return parseSystemVersion(QString::fromLatin1(name.release)).value_or(SystemVersion{});
    }
};

}  // namespace

std::shared_ptr<MachineFacts> systemMachineFacts() {
    return std::make_shared<LinuxMachineFacts>();
}

// The product's Linux build needs the kernel interfaces of Linux 5.4.
SystemVersion minimumSystemVersion() {
    return {5, 4, 0};
}

QString systemName() {
    return QStringLiteral("Linux");
}

}  // namespace kelpa
