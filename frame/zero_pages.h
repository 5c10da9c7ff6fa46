// Zeroed work arrays that cost resident memory only once written: large ones are
// anonymous pages of their own, mapped but untouched (a calloc of the heap would write
// them all), small ones come from calloc. Under AddressSanitizer every size comes from
// calloc so that overruns are still caught.
#pragma once

#include <cstddef>
#include <cstdlib>

#include <sys/mman.h>

namespace tarvik::frame {

constexpr size_t kZeroPagesFrom = 64 * 1024;  // bytes; smaller arrays share heap pages

inline bool UsesZeroPages(size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
    (void)bytes;
    return false;
#else
    return bytes >= kZeroPagesFrom;
#endif
}

// bytes zeroed bytes, or null (also for 0 bytes). Release with ReleaseZeroed and the
// same size.
inline void *AllocateZeroed(size_t bytes) {
    if (bytes == 0) return nullptr;
    if (!UsesZeroPages(bytes)) return std::calloc(1, bytes);
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

inline void ReleaseZeroed(void *p, size_t bytes) {
    if (p == nullptr) return;
    if (UsesZeroPages(bytes)) munmap(p, bytes);
    else std::free(p);
}

template <class T>
T *AllocateZeroedArray(size_t n) {
    return static_cast<T *>(AllocateZeroed(n * sizeof(T)));
}

}  // namespace tarvik::frame
