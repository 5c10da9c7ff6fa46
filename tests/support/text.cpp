/*
 * Empties a decoder's text ring by reading blocks until a read returns nothing or an error.
 */
#include "support/text.h"

#include <vector>

#include "tarvik_frame.h"

namespace tsupport {

std::string ReadAllText(int decoder) {
    std::string all;
    std::vector<char> buf(65537);
    int n;
    while ((n = ReadAcarsDecodeText(buf.data(), 65536, decoder)) > 0) all.append(buf.data(), static_cast<size_t>(n));
    return all;
}

}  // namespace tsupport
