// Facts about the running test process.
#pragma once

namespace tsupport {

// Resident memory of this process in bytes (0 when /proc cannot say).
long ResidentBytes();

}  // namespace tsupport
