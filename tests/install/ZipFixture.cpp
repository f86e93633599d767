#include "ZipFixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

namespace kelpa::test {
namespace {

// The upper 16 bits of external_attr carry the Unix file type and permissions, for example
// 0o100644 for a regular file with mode 0644, and create_system 3 marks them as Unix ones. 0x10 is
// the DOS directory flag. The extra field's length of 11 is the version byte plus two ids of four
// bytes, each preceded by its size byte. The fixed date keeps the clock out of the archive.
constexpr auto writer = R"PY(
import base64, json, stat, struct, sys, zipfile
request = json.load(sys.stdin)
kinds = {"file": stat.S_IFREG, "directory": stat.S_IFDIR, "link": stat.S_IFLNK, "chardev": stat.S_IFCHR}
with zipfile.ZipFile(request["path"], "w", zipfile.ZIP_DEFLATED) as archive:
    for entry in request["entries"]:
        info = zipfile.ZipInfo(entry["name"], date_time=(2024, 1, 1, 0, 0, 0))
        info.create_system = 3
        info.external_attr = (kinds[entry["type"]] | entry["mode"]) << 16
        if entry["type"] == "directory":
            info.external_attr |= 0x10
        if entry["owner"] >= 0:
            # The Unix extra field: version 1, four-byte user id, four-byte group id.
            info.extra = struct.pack("<HHBBIBI", 0x7875, 11, 1, 4, entry["owner"], 4, entry["owner"])
        archive.writestr(info, base64.b64decode(entry["data"]))
)PY";

// Local headers that overlap: each entry's deflate data begins with a stored block that quotes the
// next entry's local header, so every entry runs on through all later headers into the one kernel.
// The CRCs are left at zero: the tool would notice only after writing everything out.
constexpr auto bombWriter = R"PY(
import struct, sys, zlib
path, count, mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
size = mib << 20
compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
zeros = bytes(1 << 20)
kernel = b"".join(compressor.compress(zeros) for _ in range(mib)) + compressor.flush()
names = [b"kelpa.app/b%07d" % i for i in range(count)]
header_length = 30 + len(names[0])
def local(i):
    later = count - 1 - i
    return struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, 8, 0, 0x5821, 0, later * (5 + header_length) + len(kernel),
                       later * header_length + size, len(names[i]), 0) + names[i]
parts, offsets, length = [], [], 0
for i in range(count):
    offsets.append(length)
    part = local(i) + (b"\x00" + struct.pack("<HH", header_length, header_length ^ 0xFFFF) if i + 1 < count else b"")
    parts.append(part)
    length += len(part)
body = b"".join(parts) + kernel
records = []
for i in range(count):
    later = count - 1 - i
    records.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 0x031e, 20, 0, 8, 0, 0x5821, 0,
                           later * (5 + header_length) + len(kernel), later * header_length + size, len(names[i]),
                           0, 0, 0, 0, 0o100644 << 16, offsets[i]) + names[i])
central = b"".join(records)
end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, count, count, len(central), len(body), 0)
with open(path, "wb") as out:
    out.write(body + central + end)
)PY";

// A tar header begins with the member's name, so the first member's name supplies the first bytes
// of the file. The USTAR format puts no extended header ahead of it. Opening a file that is not a
// ZIP archive with zipfile's mode "a" adds a new archive at its end, which leaves the tar bytes in
// front untouched.
constexpr auto tarWriter = R"PY(
import io, sys, tarfile, zipfile
path, append = sys.argv[1], sys.argv[2] == "1"
def member(name, data=b"", kind=tarfile.REGTYPE):
    info = tarfile.TarInfo(name)
    info.type, info.size, info.mode = kind, len(data), 0o755 if kind == tarfile.DIRTYPE else 0o644
    return info, io.BytesIO(data)
with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as archive:
    archive.addfile(*member("PK\x03\x04tar", b"x"))
    archive.addfile(*member("kelpa.app", kind=tarfile.DIRTYPE))
    archive.addfile(*member("kelpa.app/from-tar", b"tar"))
if append:
    with zipfile.ZipFile(path, "a") as archive:
        archive.writestr("kelpa.app/from-zip", "zip")
)PY";

// The arguments follow the script text given to -c, so the script sees the first of them as
// sys.argv[1].
bool runPythonWith(const char* script, const QStringList& arguments, const QByteArray& input) {
    QProcess python;
    python.start(QStringLiteral("python3"), QStringList{QStringLiteral("-c"), QString::fromUtf8(script)} + arguments);
    python.write(input);
    // Closing the channel gives the script its end of input once the buffered bytes are written;
    // without it json.load would wait until the time limit.
    python.closeWriteChannel();
    // No event loop is needed: the wait itself feeds the input and collects the output. It returns
    // false after 60 seconds and also when python3 could not be started.
    const bool finished = python.waitForFinished(60000);
    const bool ok = finished && python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0;
    // EXPECT, not ASSERT: the failure is recorded with the script's error output, and the function
    // still goes on to return false.
    EXPECT_TRUE(ok) << "python writer failed: " << python.readAllStandardError().toStdString();
    return ok;
}

}  // namespace

bool runPython(const char* script, const QByteArray& input) {
    return runPythonWith(script, {}, input);
}

bool writeZip(const QString& path, const std::vector<ZipEntry>& entries) {
    QJsonArray list;
    for (const auto& entry : entries) {
        // Indexed by the value of ZipEntry::Type, so the order must match the enumeration:
        // symbolicLink is 2 and gives "link". The words are also the keys of kinds in the writer
        // script, so a new type needs an entry in both places.
        static constexpr const char* types[] = {"file", "directory", "link", "chardev"};
        list.append(QJsonObject{{QStringLiteral("name"), entry.name},
                                {QStringLiteral("data"), QString::fromLatin1(entry.data.toBase64())},
                                {QStringLiteral("mode"), entry.mode},
                                {QStringLiteral("owner"), entry.owner},
                                {QStringLiteral("type"), QLatin1String(types[static_cast<int>(entry.type)])}});
    }
    const QByteArray request =
        QJsonDocument(QJsonObject{{QStringLiteral("path"), path}, {QStringLiteral("entries"), list}}).toJson();
    return runPython(writer, request);
}

// Names have 18 bytes, so a local header takes 48, and each later entry adds 5 + 48 compressed
// bytes and 48 extracted ones. With three entries the first declares 106 bytes plus the kernel,
// and 96 bytes plus the zeros. At least one entry is needed, because the script measures the first
// name. The entry count is stored in 16 bits and sizes in 32, so more than 65535 entries or a
// kernel of 4096 MiB makes struct.pack raise, which is reported as false.
bool writeOverlapBomb(const QString& path, int entries, int kernelMiB) {
    return runPythonWith(bombWriter, {path, QString::number(entries), QString::number(kernelMiB)}, {});
}

bool writeTarNamedLikeZip(const QString& path, bool appendZip) {
    return runPythonWith(tarWriter, {path, appendZip ? QStringLiteral("1") : QStringLiteral("0")}, {});
}

// The bundle name comes without a trailing slash, since each entry adds its own. The version is
// put unescaped into the property list, the program and version.txt, so it must be plain text that
// is valid in XML and in a shell command.
std::vector<ZipEntry> bundleEntries(const QString& bundle, const QByteArray& version) {
    const QByteArray plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>kelpa</string>"
        "<key>CFBundleShortVersionString</key><string>" +
        version + "</string></dict></plist>\n";
    return {
        ZipEntry::directory(bundle + QStringLiteral("/")),
        ZipEntry::directory(bundle + QStringLiteral("/Contents/")),
        ZipEntry::file(bundle + QStringLiteral("/Contents/Info.plist"), plist),
        ZipEntry::directory(bundle + QStringLiteral("/Contents/MacOS/")),
        ZipEntry::file(bundle + QStringLiteral("/Contents/MacOS/kelpa"), "#!/bin/sh\necho " + version + "\n", 0755),
        ZipEntry::directory(bundle + QStringLiteral("/Contents/Resources/")),
        ZipEntry::file(bundle + QStringLiteral("/Contents/Resources/version.txt"), version, 0600),
        ZipEntry::link(bundle + QStringLiteral("/Contents/Current"), "MacOS"),
    };
}

std::vector<ZipEntry> bundleOfManySmallFiles() {
    auto entries = bundleEntries();
    for (int i = 0; i < 400; ++i) {
        entries.push_back(
            ZipEntry::file(QStringLiteral("kelpa.app/Contents/Resources/small%1").arg(i), QByteArray(100, 'x')));
    }
    return entries;
}

}  // namespace kelpa::test
