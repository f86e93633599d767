// kelpa-install-bench: the installation of a large application bundle by the installer service,
// against the extraction tool followed by "cp -a", alternating in one run. For benchmarks only.
//
//   kelpa-install-bench [WORK_DIR] [ROUNDS]
//
// Makes a bundle of 10,000 files (about 250 MB, with 300 symbolic links in framework-style folders)
// under WORK_DIR, packs it once with "bsdtar --format zip", then per round times:
//   installer: the whole installation step of the service into an empty, writable applications
//              folder (the archive's catalog read, extraction into a new private staging folder
//              there, the bundle moved into place, removal of the staging folder; no copy);
//   peer:      bsdtar -x -f ARCHIVE -C DIR, cp -a DIR/kelpa.app APPS/, rm -rf DIR;
// and, apart, the copy alone: the service's tree copy against cp -a of the same extracted bundle.
// One untimed round warms the caches; the order alternates between rounds; each timed run starts
// after a sync. Prints each round, the median wall times, their ratio and the median round ratio.
#include "install/BundleInstall.h"
#include "install/InstallerDependencies.h"
#include "platform/FileTree.h"
#include "platform/ReadOnlyFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// A deterministic generator, so every run makes the same bundle.
struct Lcg {
    quint64 state = 0x9e3779b97f4a7c15ULL;
    quint32 next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<quint32>(state >> 33);
    }
};

bool writeFile(const QString& path, const char* data, qint64 size, bool executable) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    if (file.write(data, size) != size) return false;
    file.close();
    if (executable) file.setPermissions(file.permissions() | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
    return true;
}

// 10,000 files, 300 links: 100 frameworks with 60 files each, the rest in resource folders.
qint64 makeBundle(const QString& bundle) {
    Lcg random;
    QByteArray pool(8 * 1024 * 1024, '\0');
    for (auto& byte : pool) byte = static_cast<char>(random.next() >> 7);
    // Half of each file repeats itself, as program and resource files compress about that much.
    for (qsizetype i = 0; i + 64 < pool.size(); i += 128) std::copy_n(pool.constData() + i, 64, pool.data() + i + 64);
    auto sizeOf = [&](int index) -> qint64 {
        if (index % 100 == 0) return 700000 + random.next() % 600000;  // 100 large
        if (index % 10 == 0) return 50000 + random.next() % 70000;     // 900 medium
        return 1000 + random.next() % 15000;                           // 9,000 small
    };
    qint64 total = 0;
    int index = 0;
    auto addFile = [&](const QString& path) {
        const qint64 size = sizeOf(index);
        const qint64 offset = random.next() % (pool.size() - size);
        if (!writeFile(path, pool.constData() + offset, size, index % 7 == 0)) return false;
        total += size;
        ++index;
        return true;
    };
    for (int f = 0; f < 100; ++f) {
        const QString framework = bundle + QStringLiteral("/Contents/Frameworks/Part%1.framework").arg(f);
        const QString version = framework + QStringLiteral("/Versions/A");
        QDir().mkpath(version + QStringLiteral("/Resources"));
        for (int i = 0; i < 60; ++i) {
            if (!addFile(version +
                         (i == 0 ? QStringLiteral("/Part%1").arg(f) : QStringLiteral("/Resources/r%1").arg(i))))
                return -1;
        }
        QFile::link(QStringLiteral("A"), framework + QStringLiteral("/Versions/Current"));
        QFile::link(QStringLiteral("Versions/Current/Part%1").arg(f), framework + QStringLiteral("/Part%1").arg(f));
        QFile::link(QStringLiteral("Versions/Current/Resources"), framework + QStringLiteral("/Resources"));
    }
    for (int folder = 0; index < 10000; ++folder) {
        const QString resources = bundle + QStringLiteral("/Contents/Resources/group%1").arg(folder);
        QDir().mkpath(resources);
        for (int i = 0; i < 100 && index < 10000; ++i) {
            if (!addFile(resources + QStringLiteral("/item%1.dat").arg(i))) return -1;
        }
    }
    return total;
}

bool run(const QString& program, const QStringList& arguments) {
    return QProcess::execute(program, arguments) == 0;
}

void removeAll(const QString& path) {
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) (void)kelpa::systemFileTree()->removeTree(path);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString work = args.size() > 1 ? args[1] : QDir::tempPath() + QStringLiteral("/kelpa-install-bench");
    const int rounds = args.size() > 2 ? args[2].toInt() : 5;

    removeAll(work);
    const QString source = work + QStringLiteral("/source");
    const QString zip = work + QStringLiteral("/release.zip");
    const QString temporary = work + QStringLiteral("/tmp");
    const QString ours = work + QStringLiteral("/apps-installer");
    const QString peer = work + QStringLiteral("/apps-peer");
    for (const auto& folder : {source, temporary, ours, peer}) QDir().mkpath(folder);

    const qint64 bytes = makeBundle(source + QStringLiteral("/kelpa.app"));
    if (bytes < 0) {
        std::fprintf(stderr, "could not write the bundle\n");
        return 1;
    }
    if (!run(QStringLiteral("bsdtar"),
             {QStringLiteral("-c"), QStringLiteral("--format"), QStringLiteral("zip"), QStringLiteral("-f"), zip,
              QStringLiteral("-C"), source, QStringLiteral("kelpa.app")})) {
        std::fprintf(stderr, "could not pack the bundle\n");
        return 1;
    }
    std::printf("bundle: 10000 files, 300 links, %.1f MB; archive %.1f MB\n", bytes / 1e6, QFileInfo(zip).size() / 1e6);

    kelpa::InstallerDependencies dependencies;
    dependencies.temporaryDirectory = temporary;
    dependencies.applicationsDirectory = ours;
    // The installation extracts only the file the transfer handed over: the one with this identity.
    std::optional<kelpa::FileIdentity> identity;
    if (auto file = kelpa::ReadOnlyFile::open(zip)) {
        if (auto read = file->identity()) identity = *read;
    }
    if (!identity) {
        std::fprintf(stderr, "could not open the archive\n");
        return 1;
    }
    const QString extracted = work + QStringLiteral("/extracted");
    const auto tree = kelpa::systemFileTree();

    const QString peerFolder = temporary + QStringLiteral("/peer-extract");
    auto timeInstaller = [&]() -> double {
        run(QStringLiteral("sync"), {});
        QElapsedTimer timer;
        timer.start();
        const auto result = kelpa::installBundleFromArchive(dependencies, zip, *identity);
        const double seconds = timer.nsecsElapsed() / 1e9;
        if (!result) std::fprintf(stderr, "install failed: %s\n", qPrintable(result.error()->localizedDescription()));
        return result ? seconds : -1;
    };
    auto timePeer = [&]() -> double {
        run(QStringLiteral("sync"), {});
        QElapsedTimer timer;
        timer.start();
        const bool ok = run(
            QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"),
             QStringLiteral(
                 "mkdir -m 700 \"$2\" && bsdtar -x -f \"$1\" -C \"$2\" && cp -a \"$2/kelpa.app\" \"$3/\" && rm -rf \"$2\""),
             QStringLiteral("sh"), zip, peerFolder, peer});
        const double seconds = timer.nsecsElapsed() / 1e9;
        return ok ? seconds : -1;
    };
    auto timeCopy = [&](bool ours_) -> double {
        run(QStringLiteral("sync"), {});
        QElapsedTimer timer;
        timer.start();
        bool ok = true;
        if (ours_) {
            ok = tree->copyTree(extracted + QStringLiteral("/kelpa.app"), ours + QStringLiteral("/kelpa.app")).ok();
        } else {
            ok = run(QStringLiteral("cp"),
                     {QStringLiteral("-a"), extracted + QStringLiteral("/kelpa.app"), peer + QStringLiteral("/")});
        }
        const double seconds = timer.nsecsElapsed() / 1e9;
        return ok ? seconds : -1;
    };
    auto clearInstalled = [&] {
        removeAll(ours + QStringLiteral("/kelpa.app"));
        removeAll(peer + QStringLiteral("/kelpa.app"));
    };
    QDir().mkpath(extracted);
    run(QStringLiteral("bsdtar"), {QStringLiteral("-x"), QStringLiteral("-f"), zip, QStringLiteral("-C"), extracted});

    // One untimed round first, so both sides find the archive and the tools in the page cache; then
    // the order alternates, so neither side always inherits the other's write-back.
    (void)timeInstaller();
    (void)timePeer();
    clearInstalled();
    std::vector<double> installer, tool, copyOurs, copyPeer, ratios, copyRatios;
    for (int round = 0; round < rounds; ++round) {
        const bool oursFirst = round % 2 == 0;
        double a = 0, b = 0, c = 0, d = 0;
        if (oursFirst) {
            a = timeInstaller();
            b = timePeer();
        } else {
            b = timePeer();
            a = timeInstaller();
        }
        clearInstalled();
        if (oursFirst) {
            c = timeCopy(true);
            d = timeCopy(false);
        } else {
            d = timeCopy(false);
            c = timeCopy(true);
        }
        clearInstalled();
        if (a < 0 || b < 0 || c < 0 || d < 0) {
            std::fprintf(stderr, "a run failed\n");
            return 1;
        }
        installer.push_back(a);
        tool.push_back(b);
        copyOurs.push_back(c);
        copyPeer.push_back(d);
        ratios.push_back(a / b);
        copyRatios.push_back(c / d);
        std::printf("round %d: installer %.3f s, bsdtar+cp -a %.3f s (%.2fx); copy %.3f s, cp -a %.3f s (%.2fx)\n",
                    round + 1, a, b, a / b, c, d, c / d);
        std::fflush(stdout);
    }
    const double a = median(installer), b = median(tool), c = median(copyOurs), d = median(copyPeer);
    std::printf(
        "median of %d: installation step %.3f s against bsdtar -x + cp -a %.3f s: %.2fx (median of round ratios %.2fx)\n",
        rounds, a, b, a / b, median(ratios));
    std::printf("median of %d: copy alone %.3f s against cp -a %.3f s: %.2fx (median of round ratios %.2fx)\n", rounds,
                c, d, c / d, median(copyRatios));
    removeAll(work);
    return 0;
}
