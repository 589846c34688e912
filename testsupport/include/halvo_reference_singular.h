#ifndef HALVO_REFERENCE_SINGULAR_H
#define HALVO_REFERENCE_SINGULAR_H

// Straightforward form of the Poincare scan of bal_find_singularities_poincare: every interior
// pixel classified on its own ring (bal_classify_singularity), the quality gate, the marks that
// keep one candidate per point, and the stable sort by quality. Indices and kinds only (the
// angles come from one routine in both forms).

#include <cstdint>
#include <utility>
#include <vector>

#include "bal_singular_points.h"

namespace halvo::test {

inline std::vector<std::pair<uint32_t, uint8_t>> ref_find_singularities_poincare(const uint8_t *orientation,
                                                                                 const uint8_t *quality, uint32_t rows,
                                                                                 uint32_t cols, uint32_t capacity) {
    std::vector<std::pair<uint32_t, uint8_t>> found;
    if (rows < 3 || cols < 3) return found;
    std::vector<uint8_t> previous(cols, 0), current(cols);
    for (uint32_t y = 1; y + 1 < rows && found.size() < capacity; ++y) {
        std::fill(current.begin(), current.end(), 0);
        for (uint32_t x = 1; x + 1 < cols; ++x) {
            const uint32_t index = y * cols + x;
            const uint8_t kind = bal_classify_singularity(orientation, cols, index);
            const bool singular = kind == BAL_SINGULAR_CORE || kind == BAL_SINGULAR_WHORL || kind == BAL_SINGULAR_DELTA;
            if (!singular || quality[index] <= 40 || previous[x] || found.size() >= capacity) continue;
            found.push_back({index, kind});
            current[x - 1] = current[x] = current[x + 1] = 1;
            ++x;  // the next pixel is marked: the scan goes on after it
        }
        std::swap(previous, current);
    }
    for (size_t i = 1; i < found.size(); ++i)
        for (size_t j = i; j > 0 && quality[found[j - 1].first] < quality[found[j].first]; --j)
            std::swap(found[j - 1], found[j]);
    return found;
}

}  // namespace halvo::test

#endif
