// Stands in for the system's elevation tool in the end-to-end suite: runs its argument vector as
// root without asking anybody, and notes each run in the file KELPA_E2E_ELEVATION_RECORD names.
// A case installs it setuid root, for its own user's group only, over the tool's path inside the
// installer's mount namespace, and removes it afterwards.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2) return 127;
    if (setgid(0) != 0 || setuid(0) != 0) return 126;
    if (const char* record = std::getenv("KELPA_E2E_ELEVATION_RECORD")) {
        if (FILE* file = std::fopen(record, "a")) {
            for (int i = 1; i < argc; ++i) std::fprintf(file, i + 1 < argc ? "%s " : "%s\n", argv[i]);
            std::fclose(file);
        }
    }
    execv(argv[1], argv + 1);
    return 127;
}
