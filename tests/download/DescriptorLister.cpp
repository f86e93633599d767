// A child process for the descriptor tests: writes each descriptor it holds ("NUMBER TARGET", one a
// line) to the file named by KELPA_DESCRIPTOR_LIST, leaving out the one it reads the list through.
#include <dirent.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main() {
    const char* output = std::getenv("KELPA_DESCRIPTOR_LIST");
    if (!output) return 2;
    DIR* listing = opendir("/proc/self/fd");
    if (!listing) return 3;
    std::string lines;
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == dirfd(listing)) continue;
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        lines += std::string(entry->d_name) + ' ' + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") + '\n';
    }
    closedir(listing);
    // Written under a temporary name and renamed, so a reader never sees half a list.
    const std::string partial = std::string(output) + ".part";
    FILE* file = std::fopen(partial.c_str(), "w");
    if (!file) return 4;
    std::fputs(lines.c_str(), file);
    std::fclose(file);
    return std::rename(partial.c_str(), output) == 0 ? 0 : 5;
}
