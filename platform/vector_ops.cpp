#include "platform/vector_ops.h"

#include <cmath>

namespace tarvik::platform {

void SquaredMagnitudesPlus(const double *in, double *out, size_t n, double add) {
    for (size_t k = 0; k < n; ++k) out[k] = in[2 * k] * in[2 * k] + in[2 * k + 1] * in[2 * k + 1] + add;
}

void SquaredMagnitudesPlus(const float *in, float *out, size_t n, float add) {
    for (size_t k = 0; k < n; ++k) out[k] = in[2 * k] * in[2 * k] + in[2 * k + 1] * in[2 * k + 1] + add;
}

void Log10Plus(double *x, size_t n, double add) {
    for (size_t k = 0; k < n; ++k) x[k] = std::log10(x[k]) + add;
}

void Log10Plus(const float *in, float *out, size_t n, double add) {
    for (size_t k = 0; k < n; ++k) out[k] = static_cast<float>(std::log10(static_cast<double>(in[k])) + add);
}

}  // namespace tarvik::platform
