// Inside the arithmetic benchmark, for its tests: the inputs of the last test run.
#pragma once

#include <string>
#include <vector>

namespace benchmark_internal {

struct Inputs {
    std::string label;
    std::vector<double> a, b;  // the first 4096 elements of arrays 1 and 2
    double minA = 0, maxA = 0, minAbsB = 0;
};
Inputs LastInputs();

}  // namespace benchmark_internal
