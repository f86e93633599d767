/*
 * Keeps the resume blob in a file located from the caches directory, and finds the partial file it
 * names in a separate work folder. The two have separate lifetimes: discarding a stopped transfer
 * removes both, while taking it over removes just the blob. The blob is the only link to its
 * partial file here, so whatever needs the name decodes the blob first.
 */
#include "ResumeDataStore.h"

#include "ResumeData.h"
#include "platform/DirectoryEntries.h"
#include "platform/PartialFile.h"
#include "platform/PrivateFolder.h"
#include "support/ResumeDataLocation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace kelpa {

ResumeDataStore::ResumeDataStore()
    : ResumeDataStore(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation), WorkFolder()) {}

ResumeDataStore::ResumeDataStore(QString cachesDirectory, WorkFolder workFolder)
    : m_cachesDirectory(std::move(cachesDirectory)), m_workFolder(std::move(workFolder)) {}

QString ResumeDataStore::folderPath() const {
    return QFileInfo(filePath()).path();
}

QString ResumeDataStore::filePath() const {
    return resumeDataFilePath(m_cachesDirectory);
}

// Has a side effect: it makes the folder, so saving and loading go through here. The methods that
// only remove or peek use filePath() and create nothing.
QUrl ResumeDataStore::resumeDataURL() const {
    (void)makeStateFolder(folderPath());  // owner-only whatever the umask; a failure shows on use
    return QUrl::fromLocalFile(filePath());
}

void ResumeDataStore::saveResumeData(const QByteArray& bytes) const {
    (void)writePrivateFile(resumeDataURL().toLocalFile(), bytes);
}

std::optional<QByteArray> ResumeDataStore::loadResumeData(const QDateTime& now) const {
    QFile file(resumeDataURL().toLocalFile());
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) return std::nullopt;

    const QDateTime modified = QFileInfo(file).fileTime(QFileDevice::FileModificationTime);
    // Expiry goes by the blob's modification time, so each save starts the period anew. An expired
    // blob takes its partial file with it; a time later than `now` gives a negative age and counts
    // as fresh.
    if (modified.isValid() && modified.msecsTo(now) > maximumAgeSeconds * 1000) {
        deleteResumeData();
        return std::nullopt;
    }
    return bytes;
}

void ResumeDataStore::deleteResumeData() const {
    const QString path = filePath();
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        // Must come before the blob is removed, as the name is stored nowhere else here. If the
        // blob does not decode, no partial file is touched and just the blob goes.
        if (const auto data = ResumeData::decode(file.readAll())) QFile::remove(partialFilePath(data->partialFileName));
    }
    QFile::remove(path);
}

QString ResumeDataStore::storedPartialFileName() const {
    QFile file(filePath());
    if (!file.open(QIODevice::ReadOnly)) return {};
    const auto data = ResumeData::decode(file.readAll());
    return data ? data->partialFileName : QString();
}

// For a transfer that carries on with the partial file: the file stays, but
// storedPartialFileName() no longer reports it afterwards.
void ResumeDataStore::takeResumeData() const {
    QFile::remove(filePath());
}

QString ResumeDataStore::partialFilePath(const QString& partialFileName) const {
    return m_workFolder.path() + QLatin1Char('/') + partialFileName;
}

void ResumeDataStore::deletePartialFilesExcept(const QString& keptFileName) const {
    const QString folder = m_workFolder.path();
    const QStringList names = entryNamesWithPrefix(folder, QStringLiteral("kelpa-partial-"));
    for (const QString& name : names) {
        // The listing matches by prefix alone, so the full name check spares other files that
        // merely begin the same way. An empty kept name spares none.
        if (name == keptFileName || !ResumeData::isPartialFileName(name)) continue;
        // One that a live transfer holds open (another instance of the installer) is not a leftover.
        const QString path = folder + QLatin1Char('/') + name;
        if (!PartialFile::isInUse(path)) QFile::remove(path);
    }
}

}  // namespace kelpa
