#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

namespace kelpa {

// What is needed to continue a stopped archive transfer: where it came from, the validator that
// proves the server still has the same file, how many bytes are held, and the partial file holding
// them (a bare file name inside the temporary directory). Stored as a small JSON object.
struct ResumeData {
    QUrl url;
    QByteArray validator;  // strong ETag, else Last-Modified; sent back as If-Range
    qint64 bytesReceived = 0;
    QString partialFileName;

    QByteArray encode() const;
    // Empty for anything that is not a well-formed blob, including a partial file name that is not
    // one this program makes (so a tampered blob cannot point at another file).
    static std::optional<ResumeData> decode(const QByteArray& bytes);

    // A fresh name for a partial file: "kelpa-partial-{UUID}".
    static QString newPartialFileName();
    static bool isPartialFileName(const QString& name);

    friend bool operator==(const ResumeData&, const ResumeData&) = default;
};

}  // namespace kelpa
