// Reading a decoder's whole text ring, for tests and benchmarks.
#pragma once

#include <string>

namespace tsupport {

// Everything waiting on the decoder's text ring (the ring is left empty).
std::string ReadAllText(int decoder);

}  // namespace tsupport
