#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace kelpa::linux_mounts {

// One line of /proc/<pid>/mountinfo: the device number of the mounted file system, the mount
// source (e.g. "/dev/loop0") and the mount point, both with the kernel's octal escapes decoded.
struct MountEntry {
    quint32 major = 0;
    quint32 minor = 0;
    QString source;
    QString mountPoint;
};

// Parses the whole mountinfo text; lines that do not have the kernel's shape are skipped.
QList<MountEntry> parseMountInfo(const QByteArray& text);

// Decodes the kernel's escapes in one mountinfo field: a backslash and three octal digits stand for
// one byte ("\040" a space, "\011" a tab, "\012" a line end, "\134" a backslash). The bytes are
// file-name bytes, decoded as the file system's names are.
QString unescapeMountField(const QByteArray& field);

}  // namespace kelpa::linux_mounts
