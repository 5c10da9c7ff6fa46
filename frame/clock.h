// The library's wall clock, replaceable so that tests can fix the time. The display
// time stamp built on it (GetDisplayTimeStamp) is declared in tarvik_frame.h.
#pragma once

#include <cstdint>

// Seconds since 1970 (UTC).
int64_t WallClockSeconds();

// Makes WallClockSeconds return `seconds` from now on; a negative value restores
// the real clock. For tests.
void SetWallClockForTesting(int64_t seconds);
