// Any audio through the Morse front end (band-pass filter, AGC, slice correlator,
// total-variation denoiser). Bytes 0..7 choose the filter (order 0..299, edges as
// fractions of the rate, reset or not), the correlator (length -10..5989 and
// frequency) and the smoothing; in-range or not, a refused setting keeps the last
// good one. The rest are 16-bit samples (little-endian), also denoised directly.
#include <cstdint>
#include <cstring>
#include <vector>

#include "decoders/morse/morse_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8) return 0;
    morse::FrontEnd fe;
    fe.SetFilter(data[0] % 300, data[3] & 1, data[1] / 256.0 * 0.6 - 0.05, data[2] / 256.0 * 0.6);
    fe.SetCorrelator((data[4] << 8 | data[5]) % 6000 - 10, data[6] * 40.0 - 100.0);
    fe.SetLambda(data[7] * 0.75 - 10.0);
    const size_t n = (size - 8) / 2;
    std::vector<int16_t> x(n);
    if (n > 0) std::memcpy(x.data(), data + 8, 2 * n);
    double sum = 0;
    fe.Process(x.data(), static_cast<int>(n), [&](double raw, double denoised) { sum += raw + denoised; });
    std::vector<double> in(x.begin(), x.end()), out(n);
    morse::Tv1d(in.data(), out.data(), static_cast<int>(n), data[7] * 0.75 - 10.0);
    return sum == sum ? 0 : 0;
}
