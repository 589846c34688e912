#include "bal_extract_template.h"

#include "lib_memory.h"

namespace {

// Sort keys. Each compares two minutiae by one order code's key: negative when the first comes
// first in ascending order, 0 for a tie (which keeps the order in which they stand).
struct ByX {
    int64_t operator()(const bal_minutia &a, const bal_minutia &b) const {
        return a.x != b.x ? int64_t(a.x) - b.x : int64_t(a.y) - b.y;
    }
};
struct ByY {
    int64_t operator()(const bal_minutia &a, const bal_minutia &b) const {
        return a.y != b.y ? int64_t(a.y) - b.y : int64_t(a.x) - b.x;
    }
};
struct ByAngle {
    int64_t operator()(const bal_minutia &a, const bal_minutia &b) const { return int64_t(a.angle) - b.angle; }
};
struct ByQuality {
    int64_t operator()(const bal_minutia &a, const bal_minutia &b) const { return int64_t(a.quality) - b.quality; }
};
// Squared distance from the centre. 64-bit: the same order as the 32-bit form wherever that
// does not overflow (positions and centre within the 16-bit image).
struct ByDistance {
    int64_t cy, cx;
    int64_t distance(const bal_minutia &m) const { return (m.x - cx) * (m.x - cx) + (m.y - cy) * (m.y - cy); }
    int64_t operator()(const bal_minutia &a, const bal_minutia &b) const { return distance(a) - distance(b); }
};

// Stable insertion sort: an entry moves before its predecessor only when it strictly precedes
// it (sign 1 ascending, -1 descending).
template <typename Key>
void insertion_sort(bal_minutia *m, uint32_t count, Key key, int sign) {
    for (uint32_t i = 1; i < count; ++i) {
        const bal_minutia moving = m[i];
        uint32_t j = i;
        for (; j > 0 && sign * key(moving, m[j - 1]) < 0; --j) m[j] = m[j - 1];
        m[j] = moving;
    }
}

}  // namespace

void bal_sort_minutiae(minutiae_set *set, uint8_t order, int32_t centre_y, int32_t centre_x) {
    if (!set) return;
    const int sign = order > BAL_ORDER_DESCENDING ? -1 : 1;
    const uint32_t count = set->count;
    bal_minutia *m = set->minutiae;
    switch (order > BAL_ORDER_DESCENDING ? order - BAL_ORDER_DESCENDING : order) {
        case BAL_ORDER_X:
            return insertion_sort(m, count, ByX{}, sign);
        case BAL_ORDER_Y:
            return insertion_sort(m, count, ByY{}, sign);
        case BAL_ORDER_ANGLE:
            return insertion_sort(m, count, ByAngle{}, sign);
        case BAL_ORDER_DISTANCE:
            return insertion_sort(m, count, ByDistance{centre_y, centre_x}, sign);
        case BAL_ORDER_QUALITY:
            return insertion_sort(m, count, ByQuality{}, sign);
        default:
            return;
    }
}

int bal_free_template(void *buffer) {
    lib_free(buffer);
    return 0;
}
