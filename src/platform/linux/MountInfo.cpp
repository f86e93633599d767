/*
 * Turns mountinfo text into entries holding the device number, source and mount point.
 * parseMountInfo() splits the lines into fields first and unescapes afterwards, because a decoded
 * space inside a path would otherwise look like a field border.
 */
#include "MountInfo.h"

#include <QFile>

namespace kelpa::linux_mounts {
namespace {

bool isOctal(char c) {
    return c >= '0' && c <= '7';
}

// "MAJOR:MINOR" into the two numbers.
bool parseDeviceNumber(const QByteArray& field, quint32& major, quint32& minor) {
    const qsizetype colon = field.indexOf(':');
    if (colon <= 0) return false;
    bool majorOk = false;
    bool minorOk = false;
    major = field.left(colon).toUInt(&majorOk);
    minor = field.mid(colon + 1).toUInt(&minorOk);
    return majorOk && minorOk;
}

}  // namespace

QString unescapeMountField(const QByteArray& field) {
    QByteArray bytes;
    bytes.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        // A backslash without three octal digits after it is copied as it stands. For "\040" the
        // sum is 0, 4 << 3 and 0, which is 32, a space.
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
            isOctal(field[i + 3])) {
            bytes.append(
                static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
            i += 3;
        } else {
            bytes.append(field[i]);
        }
    }
    return QFile::decodeName(bytes);
}

QList<MountEntry> parseMountInfo(const QByteArray& text) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL-FIELDS...] - FSTYPE SOURCE SUPER-OPTIONS
    QList<MountEntry> entries;
    for (const QByteArray& line : text.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // Six fixed fields, the separator and the three after it make 10 the least a full line can
        // have.
        if (fields.size() < 10) continue;
        // Optional fields vary in number, so the separator is searched for from index 6. With one
        // optional field it stands at 7 and the source at 9.
        const qsizetype separator = fields.indexOf(QByteArrayLiteral("-"), 6);
        if (separator < 0 || separator + 2 >= fields.size()) continue;
        MountEntry entry;
        if (!parseDeviceNumber(fields[2], entry.major, entry.minor)) continue;
        entry.mountPoint = unescapeMountField(fields[4]);
        entry.source = unescapeMountField(fields[separator + 2]);
        entries.append(std::move(entry));
    }
    return entries;
}

}  // namespace kelpa::linux_mounts
