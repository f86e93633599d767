/*
 * Saves, loads and removes one resume-data blob, and finds its partial file through the name
 * inside the blob. The object holds just two directory paths, so each call works from what is on
 * disk at that moment. loadResumeData() returns the bytes undecoded, while deleteResumeData() and
 * storedPartialFileName() decode them to learn the name.
 */
#include "ResumeDataStore.h"

#include "ResumeData.h"
#include "platform/DirectoryEntries.h"
#include "platform/PartialFile.h"
#include "support/ResumeDataLocation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace kelpa {

ResumeDataStore::ResumeDataStore()
    : ResumeDataStore(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation), QDir::tempPath()) {}

ResumeDataStore::ResumeDataStore(QString cachesDirectory, QString temporaryDirectory)
    : m_cachesDirectory(std::move(cachesDirectory)), m_temporaryDirectory(std::move(temporaryDirectory)) {}

QString ResumeDataStore::folderPath() const {
    return QFileInfo(filePath()).path();
}

QString ResumeDataStore::filePath() const {
    return resumeDataFilePath(m_cachesDirectory);
}

QUrl ResumeDataStore::resumeDataURL() const {
    QDir().mkpath(folderPath());
    return QUrl::fromLocalFile(filePath());
}

void ResumeDataStore::saveResumeData(const QByteArray& bytes) const {
    // resumeDataURL() is used instead of filePath() because it creates the folder, without which
    // the open would fail.
    QSaveFile file(resumeDataURL().toLocalFile());
    if (!file.open(QIODevice::WriteOnly)) return;
    // After a short write the new content is dropped and the earlier file stays as it was.
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return;
    }
    file.commit();
}

std::optional<QByteArray> ResumeDataStore::loadResumeData(const QDateTime& now) const {
    QFile file(resumeDataURL().toLocalFile());
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray bytes = file.readAll();
    // readAll() can return the part read before an error, so the error is checked before the bytes
    // are used.
    if (file.error() != QFileDevice::NoError) return std::nullopt;

    const QDateTime modified = QFileInfo(file).fileTime(QFileDevice::FileModificationTime);
    // The limit is 86,400,000 ms, and one more expires the data. A modification time in the future
    // gives a negative age, so the data is kept.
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
        // The partial file's name is known only from the blob, so it is read before the blob goes.
        // If decoding fails, only the blob is removed.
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

void ResumeDataStore::takeResumeData() const {
    QFile::remove(filePath());
}

QString ResumeDataStore::partialFilePath(const QString& partialFileName) const {
    return m_temporaryDirectory + QLatin1Char('/') + partialFileName;
}

void ResumeDataStore::deletePartialFilesExcept(const QString& keptFileName) const {
    const QStringList names = entryNamesWithPrefix(m_temporaryDirectory, QStringLiteral("kelpa-partial-"));
    for (const QString& name : names) {
        // The listing matched just the prefix, so the full name is checked before anything is
        // deleted.
        if (name == keptFileName || !ResumeData::isPartialFileName(name)) continue;
        // One that a live transfer holds open (another instance of the installer) is not a leftover.
        const QString path = partialFilePath(name);
        if (!PartialFile::isInUse(path)) QFile::remove(path);
    }
}

}  // namespace kelpa
