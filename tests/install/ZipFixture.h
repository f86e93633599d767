#pragma once

// ZIP archives made by an independent writer (python3's zipfile) for the installer's tests, entries
// given one by one so an archive can hold what no well-behaved packer writes.
#include <QByteArray>
#include <QString>

#include <vector>

namespace kelpa::test {

struct ZipEntry {
    enum class Type { file, directory, symbolicLink, characterDevice };
    QString name;     // written as given: "../evil" and "/abs/evil" stay as they are
    QByteArray data;  // file contents, or the link's target
    int mode = 0644;  // permission bits
    Type type = Type::file;
    // An owner recorded in the archive (the Unix extra field with user and group ids); -1 for none.
    int owner = -1;

    static ZipEntry file(QString name, QByteArray data, int mode = 0644) {
        return {std::move(name), std::move(data), mode, Type::file};
    }
    static ZipEntry directory(QString name, int mode = 0755) { return {std::move(name), {}, mode, Type::directory}; }
    static ZipEntry link(QString name, QByteArray target) {
        return {std::move(name), std::move(target), 0777, Type::symbolicLink};
    }
};

// Writes the archive; false (with a test failure) when the writer fails.
bool writeZip(const QString& path, const std::vector<ZipEntry>& entries);

// Runs a python3 script with the input on its standard input; false (with a test failure) when it fails.
bool runPython(const char* script, const QByteArray& input);

// An overlap bomb: `entries` entries whose data overlap, each running into one deflated kernel of
// kernelMiB MiB of zeros. Small on disk, about entries × kernelMiB MiB when extracted, and declared so.
bool writeOverlapBomb(const QString& path, int entries, int kernelMiB);

// A tar archive whose first member is named "PK\x03\x04…", so the file begins like a ZIP archive,
// holding a bundle "kelpa.app"; with appendZip, a real ZIP archive of a bundle follows it, so the
// file also ends like one.
bool writeTarNamedLikeZip(const QString& path, bool appendZip);

// The bundle with 400 small files more: each takes a page, so it fills a 1 MiB file system although
// it declares less.
std::vector<ZipEntry> bundleOfManySmallFiles();

// A small application bundle at the top of an archive: Info.plist naming "kelpa", the program
// Contents/MacOS/kelpa (executable), a resource and a relative link "Contents/Current" -> "MacOS".
std::vector<ZipEntry> bundleEntries(const QString& bundle = QStringLiteral("kelpa.app"),
                                    const QByteArray& version = "new");

}  // namespace kelpa::test
