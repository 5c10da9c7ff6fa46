/*
 * Reads the resident page count, the second number in /proc/self/statm, and multiplies it by the
 * page size.
 */
#include "support/process.h"

#include <unistd.h>

#include <cstdio>

namespace tsupport {

long ResidentBytes() {
    long pages = 0, resident = 0;
    if (std::FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace tsupport
