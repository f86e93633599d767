#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace kelpa {

// The files that hold this machine's stable identifier, the stand-in for the hardware's platform
// UUID, in the order they are tried.
QStringList defaultMachineIdFiles();

// The machine's stable identifier from the first of the files that holds one, or nothing. Only a
// well-formed identifier counts (32 hexadecimal digits, the line end dropped), so an unset or
// placeholder value falls through to the next file. Any thread.
std::optional<QString> platformUUID(const QStringList& machineIdFiles = defaultMachineIdFiles());

}  // namespace kelpa
