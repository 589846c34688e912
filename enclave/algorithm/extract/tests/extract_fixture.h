#ifndef HALVO_EXTRACT_FIXTURE_H
#define HALVO_EXTRACT_FIXTURE_H

// Running the whole extraction pipeline in tests: records requested as bal_extract_template
// requests them, the three modes, half-size inputs, and scoring against planted minutiae.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bal_extract.h"
#include "bal_extract_template.h"
#include "bal_scale.h"
#include "halvo_front_end.h"
#include "halvo_synthetic.h"
#include "halvo_test_data.h"
#include "lib_memory.h"
#include "minutiae.h"

namespace halvo::test {

// Real-print tests sample the prints under the address sanitiser, which slows the kernels
// tenfold, and take every print otherwise.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

struct RecordFree {
    void operator()(minutiastruct *r) const { pb_template_container_free(r); }
};
using Record = std::unique_ptr<minutiastruct, RecordFree>;

constexpr uint8_t kQualityDescending = BAL_ORDER_QUALITY | BAL_ORDER_DESCENDING;

// Every optional output of the record.
constexpr uint16_t kAllFeatures = BAL_EXTRACT_CORES | BAL_EXTRACT_DELTAS | BAL_EXTRACT_ZONAL_QUALITY |
                                  BAL_EXTRACT_ORIENTATION_FIELD | BAL_EXTRACT_FREQUENCY_FIELD |
                                  BAL_EXTRACT_FINE_FIELDS | BAL_EXTRACT_OUTPUT_IMAGE | BAL_EXTRACT_RIDGE_CURVATURE;

inline uint16_t mode_flags(ExtractMode mode) {
    return mode == ExtractMode::speed  ? uint16_t(BAL_EXTRACT_SPEED)
           : mode == ExtractMode::half ? uint16_t(BAL_EXTRACT_HALF_RESOLUTION)
                                       : uint16_t(0);
}

// A record with the request fields set from the flag word, as bal_extract_template sets them;
// null when the allocation fails.
inline Record request(uint16_t flags, uint8_t max_minutiae = 255, uint8_t order = kQualityDescending) {
    Record r(pb_template_container_alloc());
    if (!r) return r;
    r->flags = flags;
    r->set.max_minutiae = max_minutiae;
    r->set.order = order;
    r->set.product_id = 721184;
    r->cores.flags = (flags & BAL_EXTRACT_CORES) ? 1 : 0;
    r->deltas.flags = (flags & BAL_EXTRACT_DELTAS) ? 1 : 0;
    r->zonal_quality.flags = (flags & BAL_EXTRACT_ZONAL_QUALITY) ? 1 : 0;
    const uint32_t fine = (flags & BAL_EXTRACT_FINE_FIELDS) ? 2 : 0;
    r->orientation_field.flags = ((flags & BAL_EXTRACT_ORIENTATION_FIELD) ? 1 : 0) | fine;
    r->frequency_field.flags = ((flags & BAL_EXTRACT_FREQUENCY_FIELD) ? 1 : 0) | fine;
    r->output_image_wanted = (flags & BAL_EXTRACT_OUTPUT_IMAGE) ? 1 : 0;
    return r;
}

struct Extracted {
    int rc = -1;
    Record record;
};

// bal_extract on a copy of the pixels (a library-heap copy when the flags hand them over).
inline Extracted extract(const uint8_t *pixels, int rows, int cols, uint16_t flags, uint8_t max_minutiae = 255,
                         uint8_t order = kQualityDescending) {
    Extracted e;
    e.record = request(flags, max_minutiae, order);
    if (!e.record) return e;
    const size_t n = size_t(rows) * size_t(cols);
    if (flags & BAL_EXTRACT_OWNS_PIXELS) {
        auto *owned = static_cast<uint8_t *>(lib_malloc(n ? n : 1));
        if (!owned) return e;
        std::memcpy(owned, pixels, n);
        e.rc = bal_extract(owned, uint16_t(rows), uint16_t(cols), e.record.get());
    } else {
        std::vector<uint8_t> copy(pixels, pixels + n);
        e.rc = bal_extract(copy.data(), uint16_t(rows), uint16_t(cols), e.record.get());
    }
    return e;
}

inline Extracted extract(const GreyImage &g, uint16_t flags, uint8_t max_minutiae = 255,
                         uint8_t order = kQualityDescending) {
    return extract(g.pixels.data(), g.rows, g.cols, flags, max_minutiae, order);
}

// The image as the half-resolution mode expects it (a 250 dpi capture): halved bilinearly,
// as the dev prints are for that mode.
inline GreyImage half_size(const std::vector<uint8_t> &pixels, int rows, int cols) {
    GreyImage g;
    g.rows = rows / 2;
    g.cols = cols / 2;
    g.pixels.assign(size_t(g.rows) * g.cols, 0);
    bal_scale_bilinear(pixels.data(), uint32_t(rows), uint32_t(cols), g.pixels.data(), uint32_t(g.rows),
                       uint32_t(g.cols));
    return g;
}

// A synthetic print as the mode expects it.
inline GreyImage mode_input(const SyntheticPrint &s, ExtractMode mode) {
    if (mode == ExtractMode::half) return half_size(s.pixels, s.rows, s.cols);
    return GreyImage{s.rows, s.cols, s.pixels};
}

struct Point {
    double y, x;
};

inline std::vector<Point> positions(const minutiastruct &r) {
    std::vector<Point> p;
    for (int i = 0; i < r.set.count; ++i) p.push_back({double(r.set.minutiae[i].y), double(r.set.minutiae[i].x)});
    return p;
}

inline bool near_any(const Point &p, const std::vector<Point> &set, double radius) {
    for (const Point &q : set)
        if (std::hypot(p.y - q.y, p.x - q.x) <= radius) return true;
    return false;
}

// Share of the points of both lists that have a partner in the other within radius; 1 when
// both are empty.
inline double agreement(const std::vector<Point> &a, const std::vector<Point> &b, double radius) {
    size_t hits = 0;
    for (const Point &p : a) hits += near_any(p, b, radius);
    for (const Point &p : b) hits += near_any(p, a, radius);
    return a.empty() && b.empty() ? 1.0 : double(hits) / double(a.size() + b.size());
}

// Planted minutiae against the extracted ones, inside the region where the test means them:
// at least `depth` pixels inside the finger mask and, when the flow's own ridge period is
// given (the same print without planted minutiae), where it lies within a pixel of the nominal
// 7 to 12 (the loop model crowds ridges near its core below that). Found minutiae within
// `depth` of the flow's core or delta are not counted either way: those are themselves
// junctions of ridges or valleys that an extractor may report.
struct PlantedScore {
    int planted = 0;    // planted minutiae in the region
    int matched = 0;    // of those, found within the radius
    int found = 0;      // extracted minutiae in the region
    int unplanted = 0;  // of those, with no planted minutia within the radius

    PlantedScore &operator+=(const PlantedScore &o) {
        planted += o.planted;
        matched += o.matched;
        found += o.found;
        unplanted += o.unplanted;
        return *this;
    }
};

inline PlantedScore score_planted(const SyntheticPrint &s, const minutiastruct &r,
                                  const std::vector<float> *flow_period = nullptr, double depth = 24,
                                  double radius = 8) {
    auto index = [&](const Point &p) -> long {
        const long yi = std::lround(p.y), xi = std::lround(p.x);
        if (yi < 0 || xi < 0 || yi >= s.rows || xi >= s.cols) return -1;
        return yi * s.cols + xi;
    };
    auto in_region = [&](const Point &p) {
        const long i = index(p);
        if (i < 0 || s.truth.mask_depth[size_t(i)] < depth) return false;
        return !flow_period || ((*flow_period)[size_t(i)] >= 6 && (*flow_period)[size_t(i)] <= 13);
    };
    std::vector<Point> planted, singular;
    for (const MinutiaTruth &t : s.truth.minutiae) planted.push_back({t.y, t.x});
    for (const SingularPoint &p : s.truth.cores) singular.push_back({p.y, p.x});
    for (const SingularPoint &p : s.truth.deltas) singular.push_back({p.y, p.x});
    PlantedScore score;
    for (const Point &p : planted) {
        if (!in_region(p)) continue;
        ++score.planted;
        score.matched += near_any(p, positions(r), radius);
    }
    for (const Point &p : positions(r)) {
        if (!in_region(p)) continue;
        if (near_any(p, singular, depth)) continue;
        ++score.found;
        score.unplanted += !near_any(p, planted, radius);
    }
    return score;
}

}  // namespace halvo::test

#endif
