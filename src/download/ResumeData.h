#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace kelpa {

// What is needed to continue a stopped archive transfer: where it came from, the validator that
// proves the server still has the same file, how many bytes are held, and the partial file holding
// them (a bare file name inside the temporary directory). Stored as a small JSON object: with only
// the bytes from the start held, in the first form ("bytesReceived"); with ranges held further on
// too, as a list of ranges with the body's length.
struct ResumeData {
    // Bytes [first, end) of the body.
    struct Range {
        qint64 first = 0;
        qint64 end = 0;
        friend bool operator==(const Range&, const Range&) = default;
    };

    QUrl url;
    QByteArray validator;      // strong ETag, else Last-Modified; sent back as If-Range
    qint64 bytesReceived = 0;  // held from the first byte on
    QString partialFileName;
    // Held further on, in order, apart from each other and from the first bytesReceived; with them the
    // body's complete length, which bounds them.
    QList<Range> laterRanges;
    qint64 totalBytes = 0;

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
