// The slice extractor's geometry, merge rules and field stitching on small hand-made records.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../detail/pb_slice_detail.h"
#include "bal_extract_template.h"
#include "halvo_test_alloc.h"
#include "lib_memory.h"
#include "pb_angles.h"
#include "pb_image.h"
#include "pb_session.h"
#include "pb_slice_extractor.h"
#include "pb_template.h"
#include "template_fixtures.h"

using halvo::slice::Geometry;
using halvo::slice::make_plan;
using halvo::slice::merge_fields;
using halvo::slice::merge_minutiae;
using halvo::slice::Merged;
using halvo::slice::Plan;
using halvo::test::Image;

namespace {

constexpr Geometry kRow4 = {96, 60, 12};

bal_minutia minutia(int16_t y, int16_t x, uint8_t angle, uint8_t quality = 40) { return {y, x, angle, 1, quality, 10}; }

minutiae_set set_of(std::initializer_list<bal_minutia> list) {
    minutiae_set s{};
    for (const bal_minutia &m : list) s.minutiae[s.count++] = m;
    return s;
}

}  // namespace

TEST(SliceGeometry, WorkingResolution) {
    const std::pair<uint16_t, uint16_t> full[] = {{500, 500},  {508, 508}, {492, 492}, {509, 500}, {1000, 500},
                                                  {1016, 508}, {250, 500}, {254, 508}, {400, 500}, {0, 500}};
    for (const auto &[in, out] : full) EXPECT_EQ(slice_working_resolution(in, 0), out) << in;
    const std::pair<uint16_t, uint16_t> half[] = {{250, 250}, {254, 254}, {255, 250}, {500, 250},
                                                  {508, 254}, {125, 250}, {127, 254}, {400, 250}};
    for (const auto &[in, out] : half) EXPECT_EQ(slice_working_resolution(in, 1), out) << in;
}

TEST(SliceGeometry, PreferredSizeIsAtTheWorkingResolution) {
    using Pref =
        void (*)(pb_session *, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t *, uint16_t *, uint16_t *, uint16_t *);
    struct Case {
        Pref pref;
        uint16_t in[4], out[4];
    };
    const Case cases[] = {
        {slice_extract_pref_idim, {500, 500, 300, 200}, {500, 500, 300, 200}},
        {slice_extract_pref_idim, {1000, 1000, 301, 201}, {500, 500, 150, 100}},
        {slice_extract_pref_idim_speed, {250, 250, 300, 200}, {500, 500, 600, 400}},
        {slice_extract_pref_idim, {400, 400, 300, 200}, {500, 500, 375, 250}},
        {slice_extract_pref_idim, {400, 500, 300, 200}, {500, 500, 375, 200}},
        {slice_extract_pref_idim_speedmem, {500, 500, 300, 201}, {250, 250, 150, 100}},
        {slice_extract_pref_idim, {0, 500, 300, 200}, {0, 500, 300, 200}},
        {slice_extract_pref_idim, {250, 250, 40000, 20}, {250, 250, 40000, 20}},
    };
    for (const Case &c : cases) {
        uint16_t out[4] = {};
        c.pref(nullptr, c.in[0], c.in[1], c.in[2], c.in[3], &out[0], &out[1], &out[2], &out[3]);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], c.out[i]) << c.in[0] << " " << c.in[2] << "x" << c.in[3];
    }
}

// Slice counts, tops and heights from the session's slice rows and the image's resolution.
TEST(SliceGeometry, PlansFollowTheGeometryTable) {
    struct Case {
        int64_t rows, resolution;
        int32_t slice_rows;
        bool half;
        int64_t count;
        std::vector<int64_t> tops;
        int64_t height;  // of the first slice, in rows of the given image
    };
    const Case cases[] = {
        {300, 500, 96, false, 5, {0, 60, 120, 180, 240}, 96},
        {300, 500, 200, false, 5, {0, 60, 120, 180, 240}, 96},
        {300, 500, 40, false, 5, {0, 60, 120, 180, 240}, 96},
        {96, 500, 96, false, 1, {0}, 96},
        {24, 500, 96, false, 1, {0}, 24},
        // 60 to 71: 60-row slices every 24 rows; (300 - 60 - 1) / 24 + 2 = 11.
        {300, 500, 65, false, 11, {0, 24, 48, 72, 96, 120, 144, 168, 192, 216, 240}, 60},
        {108, 500, 48, false, 6, {0, 12, 24, 36, 48, 60}, 48},
        // 1000 dpi is cut at 500: tops and heights in the given image's rows are doubled.
        {600, 1000, 96, false, 5, {0, 120, 240, 360, 480}, 192},
        // Half resolution: 48-row slices every 30 rows of a 250 dpi image.
        {150, 250, 96, true, 5, {0, 30, 60, 90, 120}, 48},
        // A 500 dpi image in the half-resolution mode is worked at 250: 75 rows.
        {150, 500, 96, true, 2, {0, 60}, 96},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows at " << c.resolution << ", slice rows " << c.slice_rows);
        Plan p{};
        ASSERT_EQ(make_plan(c.rows, 200, c.resolution, c.slice_rows, c.half, &p), PB_RC_OK);
        ASSERT_EQ(p.count, c.count);
        for (int64_t i = 0; i < p.count; ++i) {
            int64_t top = 0, height = 0;
            p.bounds(i, c.rows, &top, &height);
            EXPECT_EQ(top, c.tops[size_t(i)]) << i;
            EXPECT_EQ(height, std::min(c.height, c.rows - top)) << i;
            // The slice's top in record rows, full scale.
            EXPECT_EQ(p.shift(i), i * p.geometry.step) << i;
        }
    }
    // At 333 dpi (worked at 500) the tops truncate and the shifts round to nearest: slice i
    // starts at row 60 i x 333 / 500 (0, 39, 79, 119) and moves its minutiae by
    // (top x 500 + 166) / 333 record rows (0, 59, 119, 179); slices are ceil(96 x 333 / 500) =
    // 64 rows; the image is 450 rows at 500 dpi, so 7 slices.
    Plan odd{};
    ASSERT_EQ(make_plan(300, 200, 333, 96, false, &odd), PB_RC_OK);
    EXPECT_EQ(odd.count, 7);
    const int64_t tops[] = {0, 39, 79, 119}, shifts[] = {0, 59, 119, 179};
    for (int64_t i = 0; i < 4; ++i) {
        int64_t top = 0, height = 0;
        odd.bounds(i, 300, &top, &height);
        EXPECT_EQ(top, tops[i]) << i;
        EXPECT_EQ(height, 64) << i;
        EXPECT_EQ(odd.shift(i), shifts[i]) << i;
    }
    Plan p{};
    EXPECT_EQ(make_plan(23, 200, 500, 96, false, &p), PB_RC_BAD_ARGUMENT);
    EXPECT_EQ(make_plan(11, 200, 250, 96, true, &p), PB_RC_BAD_ARGUMENT);
    EXPECT_EQ(make_plan(12, 200, 250, 96, true, &p), PB_RC_OK);
    EXPECT_EQ(make_plan(40000, 200, 500, 96, false, &p), PB_RC_BAD_ARGUMENT);
    EXPECT_EQ(make_plan(20000, 200, 250, 96, false, &p), PB_RC_BAD_ARGUMENT);
}

// Slice 0 keeps what lies above its bottom margin (y < 84); slice 1 (top 60) merges what lies
// between its margins (72 < y < 144) with a merged minutia closer than 5 pixels whose direction
// differs by less than 32; the last slice keeps its bottom as it is.
TEST(SliceMerge, OverlapsAreMergedOnceAtTheAverage) {
    minutiae_set merged{};
    merge_minutiae(merged, set_of({minutia(78, 100, 250, 60), minutia(84, 10, 0), minutia(30, 30, 0)}), 0, false,
                   kRow4);
    ASSERT_EQ(merged.count, 2);  // y 84 is left to slice 1
    const minutiae_set slice1 = set_of({
        minutia(81, 103, 25, 31),  // 3 + 3 pixels (18 squared), 31 apart (wrapping): merged with (78, 100)
        minutia(72, 10, 0),        // on slice 1's top margin: dropped
        minutia(90, 50, 0),        // no partner: appended
        minutia(140, 60, 0),       // last slice, between its margins: appended
        minutia(144, 70, 0),       // last slice, at its bottom margin: kept as it is
        minutia(150, 80, 0),
    });
    merge_minutiae(merged, slice1, 1, true, kRow4);
    ASSERT_EQ(merged.count, 6);
    const bal_minutia &m = merged.minutiae[0];
    EXPECT_EQ(m.y, 79);  // (78 + 81) / 2
    EXPECT_EQ(m.x, 101);
    EXPECT_EQ(m.angle, pb_angle_average(250, 25));
    EXPECT_EQ(m.quality, (60 + 31) >> 1);
    EXPECT_EQ(merged.minutiae[2].y, 90);
    EXPECT_EQ(merged.minutiae[5].y, 150);
}

TEST(SliceMerge, LimitsAreStrict) {
    struct Case {
        bal_minutia later;
        uint8_t count;  // after merging into {(100, 100), angle 0}
    };
    const Case cases[] = {
        {minutia(103, 104, 31), 2},   // 25 squared pixels: not closer than 5
        {minutia(103, 103, 32), 2},   // 45 degrees apart: not less than 32
        {minutia(103, 103, 225), 1},  // 31 apart across 0
        {minutia(104, 100, 0), 1},    // 16 squared pixels
        {minutia(105, 100, 0), 2},
    };
    for (const Case &c : cases) {
        minutiae_set merged = set_of({minutia(100, 100, 0)});
        merge_minutiae(merged, set_of({c.later}), 1, false, {200, 12, 12});
        EXPECT_EQ(merged.count, c.count) << c.later.y << "," << c.later.x << " angle " << int(c.later.angle);
    }
}

TEST(SliceMerge, AtMost255MinutiaeAreKept) {
    minutiae_set merged{};
    minutiae_set slice{};
    for (int i = 0; i < 200; ++i)
        slice.minutiae[slice.count++] = minutia(int16_t(1 + i / 20 * 6), int16_t(i % 20 * 6), 0);
    merge_minutiae(merged, slice, 0, true, kRow4);
    EXPECT_EQ(merged.count, 200);
    merge_minutiae(merged, slice, 0, true, kRow4);
    EXPECT_EQ(merged.count, 255);
    EXPECT_EQ(merged.minutiae[254].y, slice.minutiae[54].y);
}

// Field stitching: slice i's block row k lands on merged row k + 5 i (blocks of 12, slices 60
// rows apart); slices after the first leave their first two rows to the slice before.
TEST(SliceMerge, FieldsAreStitchedByTheirOffsets) {
    struct Fields {
        std::vector<uint8_t> o, f;
        bal_feature_field orientation{}, frequency{};
        Fields(int index, uint8_t rows, uint8_t cols) : o(size_t(rows) * cols), f(size_t(rows) * cols) {
            for (size_t k = 0; k < o.size(); ++k) {
                o[k] = uint8_t(100 * index + k / cols);  // slice index and block row
                f[k] = uint8_t(o[k] + 1);
            }
            for (auto [field, data] : {std::pair{&orientation, &o}, std::pair{&frequency, &f}}) {
                field->data = data->data();
                field->rows = rows;
                field->cols = cols;
                field->block_size = 12;
                field->x_offset = -3;
                field->y_offset = int16_t(60 * index);
            }
        }
    };
    halvo::test::AllocHook hook;
    Merged m{};
    uint32_t capacity = 0;
    for (int i = 0; i < 3; ++i) {
        Fields s(i, i == 2 ? 4 : 8, 5);
        ASSERT_EQ(merge_fields(m, s.orientation, s.frequency, i, &capacity), PB_RC_OK) << i;
    }
    // Rows 0-6 stay slice 0's, slice 1's rows 2-7 land on 7-12, slice 2's rows 2-3 on 12-13;
    // slice 2 ends past slice 1's end, so the fields have 14 rows.
    ASSERT_EQ(m.orientation.rows, 14);
    EXPECT_EQ(m.orientation.cols, 5);
    EXPECT_EQ(m.orientation.block_size, 12);
    EXPECT_EQ(m.orientation.x_offset, -3);
    EXPECT_EQ(m.orientation.y_offset, 0);
    const uint8_t want[14] = {0, 1, 2, 3, 4, 5, 6, 102, 103, 104, 105, 106, 202, 203};
    for (int r = 0; r < 14; ++r) {
        EXPECT_EQ(m.orientation.data[r * 5 + 4], want[r]) << r;
        EXPECT_EQ(m.frequency.data[r * 5], want[r] + 1) << r;
    }
    lib_free(m.orientation.data);
    lib_free(m.frequency.data);
    EXPECT_EQ(hook.live(), 0);
}

TEST(SliceMerge, FieldsThatDisagreeAreRefused) {
    std::vector<uint8_t> a(40, 1), b(40, 2);
    const auto field = [](std::vector<uint8_t> &d, uint8_t rows, uint8_t cols, uint8_t block, int16_t y) {
        bal_feature_field f{};
        f.data = d.data();
        f.rows = rows;
        f.cols = cols;
        f.block_size = block;
        f.y_offset = y;
        return f;
    };
    struct Case {
        const char *name;
        bal_feature_field o, f;
        int index;
        pb_rc want;
    };
    const Case cases[] = {
        {"no frequency data", field(a, 8, 5, 12, 0), bal_feature_field{}, 0, PB_RC_NOT_SUPPORTED},
        {"rows differ", field(a, 8, 5, 12, 0), field(b, 7, 5, 12, 0), 0, PB_RC_NOT_SUPPORTED},
        {"offsets differ", field(a, 8, 5, 12, 0), field(b, 8, 5, 12, 12), 0, PB_RC_NOT_SUPPORTED},
        {"block size 0", field(a, 8, 5, 0, 0), field(b, 8, 5, 0, 0), 0, PB_RC_NOT_SUPPORTED},
        {"columns differ from the merged", field(a, 8, 4, 12, 60), field(b, 8, 4, 12, 60), 1, PB_RC_NOT_SUPPORTED},
        {"block differs from the merged", field(a, 8, 5, 6, 60), field(b, 8, 5, 6, 60), 1, PB_RC_NOT_SUPPORTED},
        {"beyond 255 block rows", field(a, 8, 5, 12, 3000), field(b, 8, 5, 12, 3000), 1, PB_RC_OUT_OF_RANGE},
    };
    for (const Case &c : cases) {
        Merged m{};
        uint32_t capacity = 0;
        const bal_feature_field first_o = field(a, 8, 5, 12, 0), first_f = field(b, 8, 5, 12, 0);
        if (c.index > 0) {
            ASSERT_EQ(merge_fields(m, first_o, first_f, 0, &capacity), PB_RC_OK);
        }
        EXPECT_EQ(merge_fields(m, c.o, c.f, c.index, &capacity), c.want) << c.name;
        lib_free(m.orientation.data);
        lib_free(m.frequency.data);
    }
    halvo::test::for_each_allocation_failure([&](halvo::test::AllocHook &hook) {
        Merged m{};
        uint32_t capacity = 0;
        const pb_rc rc = merge_fields(m, field(a, 8, 5, 12, 0), field(b, 8, 5, 12, 0), 0, &capacity);
        EXPECT_EQ(rc, hook.failures() ? PB_RC_NO_MEMORY : PB_RC_OK);
        lib_free(m.orientation.data);
        lib_free(m.frequency.data);
    });
}

// Refusals before any slice is cut.
TEST(SliceExtractor, RefusesBadImagesAndTypes) {
    std::vector<uint8_t> pixels(300 * 200, 200);
    struct Case {
        const char *name;
        uint16_t rows, vertical, horizontal;
        int32_t type;
        pb_rc want;
    };
    const Case cases[] = {
        {"type 74", 300, 500, 500, 74, PB_RC_FAILED},     {"type 66", 300, 500, 500, 66, PB_RC_FAILED},
        {"zero resolution", 300, 0, 0, 1, PB_RC_FAILED},  {"unequal resolutions", 300, 500, 499, 1, PB_RC_FAILED},
        {"23 rows", 23, 500, 500, 1, PB_RC_BAD_ARGUMENT},
    };
    for (const Case &c : cases) {
        Image image(pb_image_create(c.rows, 200, c.vertical, c.horizontal, pixels.data(), 0));
        halvo::test::AllocHook hook;
        pb_template *t = nullptr;
        EXPECT_EQ(slice_extractor.extract_template(nullptr, image.get(), nullptr, c.type, &t), c.want) << c.name;
        EXPECT_EQ(t, nullptr);
        EXPECT_EQ(hook.allocations(), 0) << c.name;
    }
    pb_template *t = nullptr;
    EXPECT_EQ(slice_extract_template(nullptr, nullptr, nullptr, 1, &t), PB_RC_BAD_ARGUMENT);
}
