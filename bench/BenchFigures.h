#pragma once
// What the benchmarks judge by: the median round, which a busy machine's pauses in a few rounds do not move.

#include <algorithm>
#include <vector>

namespace Quelmar::Bench {

inline double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace Quelmar::Bench
