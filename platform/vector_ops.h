// Whole-array vector operations of the spectrum display path: squared magnitudes of
// interleaved complex values, adding a scalar, and base-10 logarithms. The logarithm
// runs two lanes at a time (SSE2) and agrees with std::log10 to a few units in the
// last place; zero, negative, subnormal, infinite and NaN inputs go to std::log10.
#pragma once

#include <cstddef>

namespace tarvik::platform {

// out[k] = in[2k]^2 + in[2k+1]^2 + add, k = 0..n-1.
void SquaredMagnitudesPlus(const double *in, double *out, size_t n, double add);
void SquaredMagnitudesPlus(const float *in, float *out, size_t n, float add);

// x[k] = log10(x[k]) + add, k = 0..n-1.
void Log10Plus(double *x, size_t n, double add);
// out[k] = float(log10(double(in[k])) + add): the single-precision unit takes double
// logarithms of its single-precision sums.
void Log10Plus(const float *in, float *out, size_t n, double add);

}  // namespace tarvik::platform
