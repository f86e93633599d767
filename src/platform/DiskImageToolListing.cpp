/*
 * Runs the configured program afresh on each call and passes what it printed to the property list
 * reader, so no state is shared between calls.
 */
#include "DiskImageToolListing.h"

#include "DiskImageInfoPlist.h"

#include <QProcess>

namespace kelpa {

DiskImageToolListing::DiskImageToolListing(QString program, QStringList arguments, std::chrono::milliseconds timeLimit)
    : m_program(std::move(program)), m_arguments(std::move(arguments)), m_timeLimit(timeLimit) {}

std::optional<QList<AttachedDiskImage>> DiskImageToolListing::attachedImages() const {
    QProcess tool;
    tool.setProgram(m_program);
    tool.setArguments(m_arguments);
    // With the null device as input, a tool that tries to read gets end of file instead of
    // waiting.
    tool.setStandardInputFile(QProcess::nullDevice());
    tool.setProcessChannelMode(QProcess::SeparateChannels);
    tool.setStandardErrorFile(QProcess::nullDevice());
    tool.start(QIODevice::ReadOnly);
    if (!tool.waitForStarted()) return std::nullopt;
    // waitForFinished keeps reading the output into the process object while it waits.
    if (!tool.waitForFinished(static_cast<int>(m_timeLimit.count()))) {
        tool.kill();
        // Waits for the killed process to end before the QProcess object is destroyed.
        tool.waitForFinished();
        return std::nullopt;
    }
    return readDiskImageInfoPlist(tool.readAllStandardOutput());
}

}  // namespace kelpa
