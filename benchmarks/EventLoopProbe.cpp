// Preloaded into the installer by whole_install.sh (LD_PRELOAD): measures how late the main
// thread's event loop runs a 5 ms timer, which is how long the loop was blocked. It also notes,
// from the libcrypto calls the installer makes on the main thread, when the SHA-512 of the archive
// runs, and from the files it opens there, when the campaign detection reads the disk-image list,
// so the report can tell those two known blocking steps from the rest.
//
// At exit it writes KELPA_PROBE_REPORT: one line per stall of 20 ms or more ("stall START DURATION
// [sha512|campaign]", seconds since the probe started), then "longest_other DURATION".
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QMutex>
#include <QThread>
#include <QTimer>

#include <openssl/evp.h>

#include <dlfcn.h>
#include <fcntl.h>

#include <cstdarg>
#include <cstring>

namespace {

struct Interval {
    qint64 start = -1;
    qint64 end = -1;
};

struct Probe {
    QElapsedTimer clock;
    QThread* mainThread = nullptr;
    QMutex mutex;
    QList<Interval> hashing;   // SHA-512 digests run on the main thread
    QList<Interval> campaign;  // reads of the disk-image list on the main thread
    QList<Interval> stalls;
    qint64 lastTick = -1;
};

Probe& probe() {
    static Probe instance;
    return instance;
}

bool onMainThread() { return probe().mainThread && QThread::currentThread() == probe().mainThread; }

qint64 nowUs() { return probe().clock.isValid() ? probe().clock.nsecsElapsed() / 1000 : 0; }

bool overlaps(const Interval& stall, const QList<Interval>& marks) {
    for (const Interval& mark : marks)
        if (mark.start <= stall.end && (mark.end < 0 || mark.end >= stall.start)) return true;
    return false;
}

void writeReport() {
    const QByteArray path = qgetenv("KELPA_PROBE_REPORT");
    if (path.isEmpty()) return;
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::WriteOnly)) return;
    QMutexLocker lock(&probe().mutex);
    qint64 longestOther = 0;
    for (const Interval& stall : probe().stalls) {
        const bool hash = overlaps(stall, probe().hashing);
        const bool detect = overlaps(stall, probe().campaign);
        const qint64 duration = stall.end - stall.start;
        if (!hash && !detect) longestOther = std::max(longestOther, duration);
        if (duration >= 20000)
            file.write(QByteArray("stall ") + QByteArray::number(stall.start / 1e6, 'f', 3) + ' ' +
                       QByteArray::number(duration / 1e3, 'f', 1) + "ms" + (hash ? " sha512" : "") +
                       (detect ? " campaign" : "") + '\n');
    }
    for (const Interval& hash : probe().hashing)
        file.write(QByteArray("sha512 ") + QByteArray::number(hash.start / 1e6, 'f', 3) + ' ' +
                   QByteArray::number((hash.end - hash.start) / 1e3, 'f', 1) + "ms\n");
    file.write(QByteArray("longest_other ") + QByteArray::number(longestOther / 1e3, 'f', 1) + "ms\n");
}

void startProbe() {
    // What the installer starts (the installed application) runs without the probe.
    qunsetenv("LD_PRELOAD");
    probe().clock.start();
    probe().mainThread = QThread::currentThread();
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [] {
        const qint64 now = nowUs();
        Probe& p = probe();
        if (p.lastTick >= 0 && now - p.lastTick > 5000 + 2000) {
            QMutexLocker lock(&p.mutex);
            p.stalls.append({p.lastTick + 5000, now});
        }
        p.lastTick = now;
    });
    timer->start();
    qAddPostRoutine(writeReport);
}

Q_COREAPP_STARTUP_FUNCTION(startProbe)

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void markCampaign(const char* path) {
    if (!path || !onMainThread()) return;
    if (std::strcmp(path, "/proc/self/mountinfo") != 0 && std::strncmp(path, "/sys/block/", 11) != 0) return;
    QMutexLocker lock(&probe().mutex);
    const qint64 now = nowUs();
    if (!probe().campaign.isEmpty() && now - probe().campaign.last().end < 50000) probe().campaign.last().end = now;
    else probe().campaign.append({now, now});
}

}  // namespace

extern "C" {

int EVP_DigestInit_ex(EVP_MD_CTX* context, const EVP_MD* type, ENGINE* engine) {
    static auto real = next<int (*)(EVP_MD_CTX*, const EVP_MD*, ENGINE*)>("EVP_DigestInit_ex");
    if (type && EVP_MD_get_type(type) == NID_sha512 && onMainThread()) {
        QMutexLocker lock(&probe().mutex);
        probe().hashing.append({nowUs(), -1});
    }
    return real(context, type, engine);
}

int EVP_DigestFinal_ex(EVP_MD_CTX* context, unsigned char* digest, unsigned int* size) {
    static auto real = next<int (*)(EVP_MD_CTX*, unsigned char*, unsigned int*)>("EVP_DigestFinal_ex");
    const int result = real(context, digest, size);
    if (onMainThread()) {
        QMutexLocker lock(&probe().mutex);
        if (!probe().hashing.isEmpty() && probe().hashing.last().end < 0) probe().hashing.last().end = nowUs();
    }
    return result;
}

int open64(const char* path, int flags, ...) {
    static auto real = next<int (*)(const char*, int, ...)>("open64");
    markCampaign(path);
    va_list args;
    va_start(args, flags);
    const int mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, int) : 0;
    va_end(args);
    return real(path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...) {
    static auto real = next<int (*)(int, const char*, int, ...)>("openat64");
    markCampaign(path);
    va_list args;
    va_start(args, flags);
    const int mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, int) : 0;
    va_end(args);
    return real(directory, path, flags, mode);
}

}  // extern "C"
