#include "bal_extract_template.h"

#include "bal_crop_pad.h"
#include "bal_extract.h"
#include "bal_image.h"
#include "detail/template_output.h"
#include "lib_memory.h"

using halvo::detail::write_template;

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

constexpr uint32_t kProductId = 721184;  // owner 0x000B, product type 0x0120

bool valid_impression(uint8_t t) { return t <= 3 || t == 8 || t == 29; }
bool valid_order(uint8_t o) {
    return (o >= BAL_ORDER_X && o <= BAL_ORDER_QUALITY) ||
           (o > BAL_ORDER_DESCENDING && o <= BAL_ORDER_DESCENDING + BAL_ORDER_QUALITY);
}

// Pixels the call owns, released when it ends unless the pipeline has taken them.
struct OwnedPixels {
    uint8_t *p;
    ~OwnedPixels() { lib_free(p); }
};

struct RecordGuard {
    minutiastruct *r;
    ~RecordGuard() { pb_template_container_free(r); }
};

}  // namespace

int bal_extract_template(uint8_t *pixels, uint16_t rows, uint16_t cols, uint8_t finger_position,
                         uint8_t impression_type, int32_t, uint8_t min_minutiae, uint8_t max_minutiae, uint8_t order,
                         uint16_t flags, uint8_t format, void **out, uint32_t *out_length) {
    if (out) *out = nullptr;
    if (out_length) *out_length = 0;
    OwnedPixels owned{(flags & BAL_EXTRACT_OWNS_PIXELS) ? pixels : nullptr};
    if (!pixels || !out || finger_position > 10 || !valid_impression(impression_type) || !valid_order(order))
        return BAL_OUT_OF_RANGE;

    // The fusion form reads the input pixels after the pipeline has run, so owned pixels that
    // go into it stay here until it is written instead of being released early.
    constexpr uint16_t kFields = BAL_EXTRACT_ORIENTATION_FIELD | BAL_EXTRACT_FREQUENCY_FIELD;
    const bool embeds =
        format == BAL_FORMAT_COMPACT_CARD && (flags & BAL_EXTRACT_EMBED_IMAGE) && (flags & kFields) == kFields;
    const uint16_t pipeline_flags = embeds ? uint16_t(flags & ~BAL_EXTRACT_OWNS_PIXELS) : flags;

    // Owned pixels are released early to leave room for the pipeline's padded working image;
    // the reserve keeps that room from being taken by the record in the meantime.
    void *reserve = nullptr;
    if (pipeline_flags & BAL_EXTRACT_OWNS_PIXELS) {
        const bool half = (flags & BAL_EXTRACT_HALF_RESOLUTION) != 0;
        const uint32_t bytes = bal_image_pad_bytes(rows, cols, half ? 6 : 12, half ? 2 : 1);
        if (bytes) reserve = lib_malloc(bytes);
    }
    RecordGuard record{pb_template_container_alloc()};
    if (!record.r) {
        lib_free(reserve);
        return BAL_NO_MEMORY;
    }
    minutiastruct &r = *record.r;
    r.output_image = static_cast<uint8_t *>(reserve);
    r.flags = pipeline_flags;
    r.set.order = order;
    r.set.max_minutiae = max_minutiae;
    r.set.finger_position = finger_position;
    r.set.impression_type = impression_type;
    r.set.image_quality = 0;
    r.set.product_id = kProductId;
    const bool ehm = format == BAL_FORMAT_EHM;
    r.cores.flags = (flags & BAL_EXTRACT_CORES) ? 1 : 0;
    r.deltas.flags = (flags & BAL_EXTRACT_DELTAS) ? 1 : 0;
    r.zonal_quality.flags = (flags & BAL_EXTRACT_ZONAL_QUALITY) ? 1 : 0;
    const uint32_t fine = (flags & BAL_EXTRACT_FINE_FIELDS) ? 2 : 0;
    r.orientation_field.flags = ((flags & BAL_EXTRACT_ORIENTATION_FIELD) || ehm ? 1 : 0) | fine;
    r.frequency_field.flags = ((flags & BAL_EXTRACT_FREQUENCY_FIELD) || ehm ? 1 : 0) | fine;
    r.output_image_wanted = (flags & BAL_EXTRACT_OUTPUT_IMAGE) ? 1 : 0;

    if (pipeline_flags & BAL_EXTRACT_OWNS_PIXELS) owned.p = nullptr;  // the pipeline releases them
    int rc = bal_extract(pixels, rows, cols, &r);
    if (rc != BAL_OK) return rc;
    if (r.set.count < min_minutiae) return BAL_TOO_FEW_MINUTIAE;
    if (format == BAL_FORMAT_RECORD) {
        *out = record.r;
        record.r = nullptr;
        if (out_length) *out_length = sizeof(minutiastruct);
        return BAL_OK;
    }
    uint8_t *bytes = nullptr;
    uint32_t length = 0;
    rc = write_template(&r, flags, format, max_minutiae, embeds ? pixels : nullptr, rows, cols, &bytes, &length);
    if (rc != 0) return rc;
    *out = bytes;
    if (out_length) *out_length = length;
    return BAL_OK;
}

int BAL_EXTRACT_TEMPLATE_MOC(uint8_t *pixels, uint16_t rows, uint16_t cols, uint8_t **out, uint32_t *out_length) {
    if (out) *out = nullptr;
    if (out_length) *out_length = 0;
    if (!pixels || !out) return BAL_OUT_OF_RANGE;
    constexpr uint8_t kMaxMinutiae = 64;
    RecordGuard record{pb_template_container_alloc()};
    if (!record.r) return BAL_NO_MEMORY;
    minutiastruct &r = *record.r;
    r.flags = BAL_EXTRACT_PROPRIETARY;
    r.set.max_minutiae = kMaxMinutiae;
    r.set.order = BAL_ORDER_QUALITY + BAL_ORDER_DESCENDING;
    r.set.product_id = kProductId;
    int rc = bal_extract(pixels, rows, cols, &r);
    if (rc != BAL_OK) return rc;
    uint32_t length = 0;
    rc = write_template(&r, BAL_EXTRACT_PROPRIETARY, BAL_FORMAT_COMPACT_CARD, kMaxMinutiae, nullptr, rows, cols, out,
                        &length);
    if (rc == 0 && out_length) *out_length = length;
    return rc;
}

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
