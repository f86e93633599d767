#pragma once

#include "platform/PrivateFolder.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <optional>

namespace kelpa {

// The one stored resume-data file, at resumeDataFilePath() of the user's caches folder (mode 0600,
// its folder 0700), and the partial file it refers to in the installer's private folder. The partial
// file belongs to the stored data: deleting or expiring the data deletes it too. Every failure is
// swallowed; the worst outcome is that a later resume finds nothing. Any thread; no locking (one
// user, one flow).
class ResumeDataStore {
public:
    static constexpr qint64 maximumAgeSeconds = 86400;

    // Standard folders: QStandardPaths::GenericCacheLocation and the installer's work folder.
    ResumeDataStore();
    // Partial files are looked for where the work folder is at each call.
    ResumeDataStore(QString cachesDirectory, WorkFolder workFolder);

    // The file's location; creates its folder (and missing parents) if needed.
    QUrl resumeDataURL() const;
    // Replaces the file atomically: a reader sees the old content or the complete new one.
    void saveResumeData(const QByteArray& bytes) const;
    // The stored bytes, or none when the file cannot be read. A file modified more than 24 hours
    // before now is deleted (with its partial file) and gives none; exactly 24 hours still counts.
    std::optional<QByteArray> loadResumeData(const QDateTime& now = QDateTime::currentDateTimeUtc()) const;
    // Removes the file and the partial file it refers to.
    void deleteResumeData() const;
    // Removes only the file, for a transfer that now continues from it and owns its partial file.
    void takeResumeData() const;

    // The partial file the stored data names, read without expiring anything; empty when there is no
    // readable data.
    QString storedPartialFileName() const;

    // Where a partial file of that name lives.
    QString partialFilePath(const QString& partialFileName) const;
    // Deletes the partial files in the private folder other than the given one and those a live
    // transfer holds open: any other is a leftover of a run that was quit.
    void deletePartialFilesExcept(const QString& keptFileName = {}) const;

private:
    QString folderPath() const;
    QString filePath() const;

    QString m_cachesDirectory;
    WorkFolder m_workFolder;
};

}  // namespace kelpa
