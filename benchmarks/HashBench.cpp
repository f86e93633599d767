// Prints the Base64 SHA-512 of one file as the installer computes it, for hash_vs_openssl.sh.
#include "install/FileHasher.h"

#include <QString>
#include <QUrl>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kelpa-hash-bench FILE\n");
        return 2;
    }
    const auto digest = kelpa::FileHasher::sha512Base64(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])));
    if (!digest) {
        std::fprintf(stderr, "kelpa-hash-bench: %s\n", qPrintable(digest.error()->localizedDescription()));
        return 1;
    }
    std::printf("%s\n", qPrintable(*digest));
    return 0;
}
