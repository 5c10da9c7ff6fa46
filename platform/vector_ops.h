// Whole-array vector operations of the spectrum display path: squared magnitudes of
// interleaved complex values, adding a scalar, and base-10 logarithms. Plain loops
// the compiler can vectorise; results match the scalar <cmath> functions to within
// rounding (the logarithm is std::log10 of each element).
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
