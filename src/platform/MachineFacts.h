#pragma once

#include "support/SystemVersion.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <memory>
#include <optional>

namespace kelpa {

// Facts about the machine the installer decides on. Any thread.
class MachineFacts {
public:
    virtual ~MachineFacts() = default;
    // The processor capability the product requires: 1 on a machine whose processor the product is
    // built for, another value where the system says it is not; none when the system has no answer.
    virtual std::optional<qint32> processorCapability() const = 0;
    // The version of the running system.
    virtual SystemVersion systemVersion() const = 0;
};

// The facts of this machine.
std::shared_ptr<MachineFacts> systemMachineFacts();
// The oldest system the product runs on, and the system's name as people know it ("Linux").
SystemVersion minimumSystemVersion();
QString systemName();

// The leading "major.minor.patch" numbers of a release text such as "6.1.0-18-amd64"; missing parts
// are 0, and a text that does not start with a number gives none.
std::optional<SystemVersion> parseSystemVersion(const QString& release);
// The processor answer for a machine name (as the kernel reports it) given the machine names the
// product is built for: 1 when it is one of them, none otherwise.
std::optional<qint32> processorCapabilityForMachine(const QString& machine, const QStringList& supported);

}  // namespace kelpa
