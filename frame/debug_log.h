// The library's own reads and writes of the exported log switch gIsDebugBuild. Worker
// threads read it while the host or an initialisation sets it: atomic access keeps
// those reads race-free (the host's own plain writes are the host's to order).
#pragma once

#include <atomic>

#include "tarvik_frame.h"

inline int DebugLogOn() { return std::atomic_ref<int>(gIsDebugBuild).load(std::memory_order_relaxed); }
inline void SetDebugLog(int on) { std::atomic_ref<int>(gIsDebugBuild).store(on, std::memory_order_relaxed); }
