/*
 * Checks cropping, padding and resizing to whole blocks: first the kernels that fill a caller's
 * buffer, then the ones that allocate their output and report where it lies in the source. Offsets
 * follow one convention throughout, source coordinate = output coordinate + offset, so a positive
 * offset crops and a negative one pads. Allocated results are held in a small owner that frees
 * them, and a common helper maps their pixels back to the source. The background fill is compared
 * with a slow model kept here, which includes its fallback when scratch memory runs out. Refused
 * sizes, unknown modes and failed allocations must leave no output behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bal_crop_pad.h"
#include "bal_image.h"
#include "halvo_test_alloc.h"
#include "halvo_test_data.h"
#include "halvo_test_images.h"
#include "lib_memory.h"

using halvo::test::AllocHook;
using halvo::test::for_each_allocation_failure;
using halvo::test::random_bytes;

namespace {

// Owns a kernel-allocated output.
struct Out {
    // Must come from the library's allocator, because the destructor hands it to lib_free. Do not
    // copy an Out: two destructors would then release the same buffer, so the tests keep it local
    // and pass it by reference.
    uint8_t *p = nullptr;
    uint32_t rows = 0, cols = 0;
    // Added to an output coordinate this gives the source coordinate; -4 means four padded rows or
    // columns before the source begins.
    int32_t row_offset = 0, col_offset = 0;
    ~Out() { lib_free(p); }
    uint8_t at(uint32_t y, uint32_t x) const { return p[size_t(y) * cols + x]; }
};

// ---- Window kernels -------------------------------------------------------------------------

TEST(CropPadWindow, CropCopiesOnlyTheOverlap) {
    // 3 x 4 source 1..12.
    const uint8_t src[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    struct Case {
        const char *name;
        // Output pixel (y, x) shows source pixel (y + top, x + left), so a negative top or left
        // moves the source down or right in the output.
        int32_t h, w, top, left;
        std::vector<uint8_t> expected;  // output pre-filled with 0
    } cases[] = {
        {"inside", 2, 2, 1, 1, {6, 7, 10, 11}},
        {"top = -2 puts row 0 into output row 2", 4, 2, -2, 0, {0, 0, 0, 0, 1, 2, 5, 6}},
        {"left = -1", 1, 3, 2, -1, {0, 9, 10}},
        {"past the bottom right", 2, 3, 2, 2, {11, 12, 0, 0, 0, 0}},
        {"wholly outside", 2, 2, 5, 0, {0, 0, 0, 0}},
        {"wholly left", 2, 2, 0, -2, {0, 0, 0, 0}},
        {"1x1", 1, 1, 2, 3, {12}},
    };
    for (const auto &c : cases) {
        // The kernel writes only where window and source overlap, so the zeros set here are what
        // the expected lists show elsewhere.
        std::vector<uint8_t> dst(size_t(c.h) * c.w, 0);
        bal_crop_image(src, 3, 4, c.h, c.w, c.top, c.left, dst.data());
        EXPECT_EQ(dst, c.expected) << c.name;
    }
    // Windows whose far edge would overflow 32 bits copy nothing.
    uint8_t one = 0;
    // The far edge would be INT32_MAX + 1, which does not fit a signed 32-bit integer; wrapped to
    // a negative value it could pass for an overlap.
    bal_crop_image(src, 3, 4, 1, 1, INT32_MAX, INT32_MAX, &one);
    bal_crop_image(src, 3, 4, 1, 1, INT32_MIN, 0, &one);
    EXPECT_EQ(one, 0);
}

TEST(CropPadWindow, CentredCropPutsTheOddExtraAtBottomRight) {
    const uint8_t src[4] = {1, 2, 3, 4};
    std::vector<uint8_t> big(5 * 5, 0);
    // The half of -3 truncates toward zero, so one zero row goes above and two go below. Rounding
    // down to -2 would swap them.
    bal_crop_image_center(src, 2, 2, 5, 5, big.data());  // top = left = (2 - 5) / 2 = -1
    const std::vector<uint8_t> expected = {0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(big, expected);

    const auto src5 = random_bytes(25, 1);
    uint8_t small[4];
    bal_crop_image_center(src5.data(), 5, 5, 2, 2, small);  // top = left = 1
    // Index 6 is row 1, column 1 and index 12 is row 2, column 2: the two opposite corners of the
    // centred window.
    EXPECT_EQ(small[0], src5[6]);
    EXPECT_EQ(small[3], src5[12]);
}

TEST(CropPadWindow, CropThenPadBackIsExact) {
    const int H = 9, W = 11;
    const auto src = random_bytes(H * W, 2);
    const int h = 4, w = 5, top = 3, left = 2;
    std::vector<uint8_t> window(h * w, 0);
    bal_crop_image(src.data(), H, W, h, w, top, left, window.data());
    std::vector<uint8_t> back(H * W, 0);
    // Undoing a crop takes the same call with source and window sizes exchanged and the offsets
    // negated: output row 3 then reads row 0 of the window.
    bal_crop_image(window.data(), h, w, H, W, -top, -left, back.data());  // negative offsets pad
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const bool inside = y >= top && y < top + h && x >= left && x < left + w;
            ASSERT_EQ(back[y * W + x], inside ? src[y * W + x] : 0) << y << "," << x;
        }
}

// ---- Edge continuation ----------------------------------------------------------------------

TEST(CropPadExpand, OneRingKnownAnswer) {
    // Ends average two pixels, insides three; corners copy the row's end.
    const uint8_t src[4] = {10, 20, 30, 40};
    std::vector<uint8_t> dst(16, 0xEE);
    bal_expand_image(src, 2, 2, 4, 4, 1, 1, dst.data());
    // The top row averages 10 and 20 to 15 in both places, and its corners repeat 10 and 20. The
    // left column is (10 + 30) / 2 = 20 and the right one (20 + 40) / 2 = 30.
    const std::vector<uint8_t> expected = {10, 15, 15, 20, 20, 10, 20, 30, 20, 30, 40, 30, 30, 35, 35, 40};
    EXPECT_EQ(dst, expected);
}

TEST(CropPadExpand, LineFadesToAThirdAndConstantsStay) {
    const uint8_t line[10] = {0, 0, 90, 0, 0, 0, 0, 90, 0, 0};
    std::vector<uint8_t> dst(15);
    bal_expand_image(line, 2, 5, 3, 5, 1, 0, dst.data());
    // The neighbours of the 90 and the 90 itself each become (0 + 0 + 90) / 3 = 30. The two end
    // pixels average only zeros.
    const std::vector<uint8_t> first_row = {0, 30, 30, 30, 0};
    EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + 5), first_row);

    // Uneven growth: the rectangle reaches some borders long before others.
    const std::vector<uint8_t> flat(3 * 4, 77);
    std::vector<uint8_t> big(17 * 9);
    // The source sits 12 rows from the top, 2 from the bottom, 5 from the right and directly at
    // the left border, so the four sides need different numbers of rings.
    bal_expand_image(flat.data(), 3, 4, 17, 9, 12, 0, big.data());
    EXPECT_EQ(big, std::vector<uint8_t>(big.size(), 77));

    // Degenerate sources: a single pixel and a single row spread unchanged.
    const uint8_t px = 42;
    std::vector<uint8_t> tiny(9);
    bal_expand_image(&px, 1, 1, 3, 3, 1, 1, tiny.data());
    EXPECT_EQ(tiny, std::vector<uint8_t>(9, 42));
    const uint8_t row[3] = {60, 60, 60};
    std::vector<uint8_t> rows(3 * 5);
    bal_expand_image(row, 1, 3, 3, 5, 2, 1, rows.data());
    EXPECT_EQ(rows, std::vector<uint8_t>(15, 60));

    // The background form on the same degenerate sources fills every byte.
    std::fill(tiny.begin(), tiny.end(), 0xEE);
    bal_expand_image_w_background(&px, 1, 1, 3, 3, 1, 1, tiny.data());
    // An upper bound is used because a source this small has no rows or columns for the far
    // profiles, which then stay 0 and darken the border. An unwritten byte would still show up as
    // 0xEE = 238.
    for (uint8_t v : tiny) EXPECT_LE(v, 42);
    std::fill(rows.begin(), rows.end(), 0xEE);
    bal_expand_image_w_background(row, 1, 3, 3, 5, 2, 1, rows.data());
    for (uint8_t v : rows) EXPECT_LE(v, 60);
}

TEST(CropPadExpand, SourceThatDoesNotFitWritesNothing) {
    const uint8_t src[4] = {1, 2, 3, 4};
    std::vector<uint8_t> dst(9, 0xEE);
    bal_expand_image(src, 2, 2, 3, 3, 2, 0, dst.data());
    // In 32 bits this left plus the width of 2 wraps round to 1, which would look like a fit, so
    // the check must not rest on the wrapped sum.
    bal_expand_image(src, 2, 2, 3, 3, 0, 0xFFFFFFFFu, dst.data());
    bal_expand_image_w_background(src, 2, 2, 3, 3, 0, 2, dst.data());
    EXPECT_EQ(dst, std::vector<uint8_t>(9, 0xEE));
}

// ---- Background estimate ----------------------------------------------------------------------

TEST(CropPadBackground, BorderCarriesTheCoarsenedEdgeMaxima) {
    // 20 x 20 of 100 with one bright pixel at (3, 5): the top profile and the left profile of
    // their first group of 8 become 200, so the border above columns 0..7, left of rows 0..7
    // and the top-left corner are 200; elsewhere the border is 100.
    const uint32_t H = 20, W = 20, top = 6, left = 6, H2 = 32, W2 = 32;
    std::vector<uint8_t> src(H * W, 100);
    // Row 3 and column 5 are both below 8, so this one pixel raises the top and the left profile,
    // but neither the bottom nor the right one.
    src[3 * W + 5] = 200;
    std::vector<uint8_t> dst(H2 * W2);
    bal_expand_image_w_background(src.data(), H, W, H2, W2, top, left, dst.data());
    auto at = [&](uint32_t y, uint32_t x) { return dst[y * W2 + x]; };
    // The two blur passes reach two pixels in each direction. The border probes are placed where
    // everything within that reach has one value, so the blur cannot change them.
    EXPECT_EQ(at(0, left + 3), 200);
    EXPECT_EQ(at(0, 0), 200);        // corner (200 + 200) >> 1
    EXPECT_EQ(at(top + 2, 0), 200);  // left of row 2
    EXPECT_EQ(at(0, left + 14), 100);
    EXPECT_EQ(at(H2 - 1, left + 3), 100);  // bottom profile: rows 12..19 only
    EXPECT_EQ(at(top + 15, 1), 100);
    EXPECT_EQ(at(H2 - 1, W2 - 1), 100);
    // The source comes back except its 2-pixel rim.
    for (uint32_t y = 2; y + 2 < H; ++y)
        for (uint32_t x = 2; x + 2 < W; ++x) ASSERT_EQ(at(top + y, left + x), src[y * W + x]);

    const std::vector<uint8_t> flat(12 * 12, 55);
    std::vector<uint8_t> out(16 * 18);
    bal_expand_image_w_background(flat.data(), 12, 12, 16, 18, 2, 3, out.data());
    // Twelve rows and columns leave four beyond the first eight, so all four profiles hold 55 and
    // no side falls back to 0.
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 55));
}

// Straightforward background estimate: edge maxima per row/column, coarsened in groups of 8,
// painted around the source, two clipped binomial blurs (divisor = weight inside the image,
// rounded down), then the source back except its 2-pixel rim.
std::vector<uint8_t> ref_background(const std::vector<uint8_t> &s, int H, int W, int H2, int W2, int top, int left) {
    // Takes the profile by value and returns it with every group replaced by its maximum, so one
    // bright pixel affects a whole stretch of border.
    auto coarse = [](std::vector<int> p) {
        for (size_t g = 0; g < p.size(); g += 8) {
            // The last group may be shorter: a profile of 20 splits into 8, 8 and 4.
            const size_t e = std::min(p.size(), g + 8);
            const int m = *std::max_element(p.begin() + g, p.begin() + e);
            std::fill(p.begin() + g, p.begin() + e, m);
        }
        return p;
    };
    std::vector<int> tp(W, 0), bp(W, 0), lp(H, 0), rp(H, 0);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const int v = s[y * W + x];
            if (y <= 7) tp[x] = std::max(tp[x], v);
            // The far profiles skip the first eight rows or columns, so the two never share a
            // pixel. For H = 13 only rows 8 to 12 count, and for H up to 8 there are none and the
            // profile stays 0.
            if (y >= 8 && y >= H - 8) bp[x] = std::max(bp[x], v);
            if (x <= 7) lp[y] = std::max(lp[y], v);
            if (x >= 8 && x >= W - 8) rp[y] = std::max(rp[y], v);
        }
    tp = coarse(tp), bp = coarse(bp), lp = coarse(lp), rp = coarse(rp);
    std::vector<uint8_t> o(size_t(H2) * W2);
    for (int y = 0; y < H2; ++y)
        for (int x = 0; x < W2; ++x) {
            // A corner pixel satisfies two of these flags, so the corner cases have to be tested
            // before the single sides; there x - left or y - top would index outside a profile.
            const bool above = y < top, below = y >= top + H, lft = x < left, rgt = x >= left + W;
            int v;
            if (above && lft)
                v = (tp[0] + lp[0]) >> 1;
            else if (above && rgt)
                v = (tp[W - 1] + rp[0]) >> 1;
            else if (below && lft)
                v = (lp[H - 1] + bp[0]) >> 1;
            else if (below && rgt)
                v = (bp[W - 1] + rp[H - 1]) >> 1;
            else if (above)
                v = tp[x - left];
            else if (below)
                v = bp[x - left];
            else if (lft)
                v = lp[y - top];
            else if (rgt)
                v = rp[y - top];
            else
                v = s[(y - top) * W + x - left];
            o[size_t(y) * W2 + x] = uint8_t(v);
        }
    for (int pass = 0; pass < 2; ++pass) {
        // Each pass reads from a copy, since blurring in place would mix values already written by
        // the same pass.
        const std::vector<uint8_t> in = o;
        for (int y = 0; y < H2; ++y)
            for (int x = 0; x < W2; ++x) {
                int sum = 0, weight = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        if (y + dy < 0 || y + dy >= H2 || x + dx < 0 || x + dx >= W2) continue;
                        // Gives 4 for the centre, 2 for the direct neighbours and 1 for the
                        // diagonals. At an image corner only 4 + 2 + 2 + 1 = 9 remains, and the
                        // sum is divided by that.
                        const int w = (2 - std::abs(dy)) * (2 - std::abs(dx));
                        sum += w * in[size_t(y + dy) * W2 + x + dx];
                        weight += w;
                    }
                o[size_t(y) * W2 + x] = uint8_t(sum / weight);
            }
    }
    // Runs last because the blur has also changed the source area. The outer two pixels stay
    // blurred to soften the seam, and a source of four rows or fewer gets nothing back.
    for (int y = 2; y < H - 2; ++y)
        for (int x = 2; x < W - 2; ++x) o[size_t(top + y) * W2 + left + x] = s[y * W + x];
    return o;
}

TEST(CropPadBackground, MatchesStraightforwardForm) {
    // Sides below 8, between 8 and 16 and above 16 (the far profiles), uneven placement.
    struct {
        int H, W, H2, W2, top, left;
    } cases[] = {{20, 20, 32, 32, 6, 6}, {5, 6, 11, 9, 4, 1}, {13, 30, 19, 35, 0, 2}, {40, 37, 48, 48, 4, 5}};
    for (const auto &c : cases) {
        const auto src = random_bytes(size_t(c.H) * c.W, uint32_t(c.H * 31 + c.W));
        // The fill value makes a byte that the kernel skips stand out against the model.
        std::vector<uint8_t> dst(size_t(c.H2) * c.W2, 0xEE);
        bal_expand_image_w_background(src.data(), c.H, c.W, c.H2, c.W2, c.top, c.left, dst.data());
        EXPECT_EQ(dst, ref_background(src, c.H, c.W, c.H2, c.W2, c.top, c.left)) << c.H << "x" << c.W;
    }
}

TEST(CropPadBackground, WithoutScratchGivesExactlyTheEdgeContinuation) {
    // No result code to report: any failed allocation (profiles or the blur's rows) must give
    // the whole edge-continued image, never a half-made background.
    const auto src = random_bytes(12 * 12, 3);
    std::vector<uint8_t> edge(16 * 16);
    // Computed before any failure is forced, so it is a complete edge-continued image to compare
    // with.
    bal_expand_image(src.data(), 12, 12, 16, 16, 2, 2, edge.data());
    const auto background = ref_background(src, 12, 12, 16, 16, 2, 2);
    for_each_allocation_failure([&](AllocHook &hook) {
        std::vector<uint8_t> out(16 * 16, 0xEE);
        bal_expand_image_w_background(src.data(), 12, 12, 16, 16, 2, 2, out.data());
        // A failure at any point must yield the edge image as a whole, and a run without failures
        // the background. The output is made anew on each run, so no earlier result can cover up a
        // partial one.
        EXPECT_EQ(out, hook.failures() ? edge : background) << hook.allocations();
    });
}

// ---- Block kernels --------------------------------------------------------------------------

struct BlockCase {
    // Signed, because one of the tables passes a negative side.
    int32_t rows, cols;
    uint32_t block;
    int32_t rc;
    // In rows with a refusal the output sizes and offsets are placeholders and are not compared.
    uint32_t out_rows, out_cols;
    int32_t row_offset, col_offset;
};

// Every output pixel that maps into the source shows that source pixel. With the background
// mode the rim of 2 pixels of the placed image is blurred together with the border and skipped.
void expect_maps_back(const Out &o, const std::vector<uint8_t> &src, int32_t H, int32_t W, int32_t rim) {
    // Finds the output range that shows source pixels. With 40 rows padded to 48 at offset -4 it
    // runs from 4 up to min(48, 40 + 4) = 44; with 39 rows cropped to 36 at offset 1 it runs from
    // 0 to 36. The rim is taken off on every side, even where nothing was padded.
    const int64_t y_lo = std::max<int64_t>(0, -o.row_offset) + rim;
    const int64_t y_hi = std::min<int64_t>(o.rows, int64_t(H) - o.row_offset) - rim;
    const int64_t x_lo = std::max<int64_t>(0, -o.col_offset) + rim;
    const int64_t x_hi = std::min<int64_t>(o.cols, int64_t(W) - o.col_offset) - rim;
    for (int64_t y = y_lo; y < y_hi; ++y)
        for (int64_t x = x_lo; x < x_hi; ++x)
            ASSERT_EQ(o.at(uint32_t(y), uint32_t(x)), src[size_t(y + o.row_offset) * W + size_t(x + o.col_offset)])
                << y << "," << x;
}

TEST(CropPadResizeBlockSize, SidesAndOffsets) {
    // The tables place the switch from cropping to padding between remainders 3 and 4 for blocks
    // of 12, and between 1 and 2 for blocks of 6. They also put the smallest accepted side at
    // three blocks: 36 passes and 35 does not. An odd amount puts its larger half at the bottom or
    // right.
    const BlockCase cases[] = {
        {40, 36, 12, BAL_OK, 48, 36, -4, 0},  // remainder 4 pads, 0 keeps
        {39, 41, 12, BAL_OK, 36, 48, 1, -3},  // 3 crops (offset 1), 5 pads (offset -3)
        {39, 40, 12, BAL_OK, 36, 48, 1, -4},  // rows cropped, columns padded: via scratch
        {40, 39, 12, BAL_OK, 48, 36, -4, 1},  // the other way round
        {38, 39, 12, BAL_OK, 36, 36, 1, 1},   // both cropped: a window
        {36, 36, 12, BAL_OK, 36, 36, 0, 0},   // a copy
        {19, 20, 6, BAL_OK, 18, 24, 0, -2},   // B = 6: remainder 1 crops, 2 pads by 4
        {23, 18, 6, BAL_OK, 24, 18, 0, 0},    // remainder 5 pads by 1 at the bottom
        {35, 40, 12, BAL_OUT_OF_RANGE, 0, 0, 0, 0},  {40, 35, 12, BAL_OUT_OF_RANGE, 0, 0, 0, 0},
        {40, 40, 0, BAL_OUT_OF_RANGE, 0, 0, 0, 0},  // block size 0: no division by zero
        {-40, 40, 12, BAL_OUT_OF_RANGE, 0, 0, 0, 0}, {3, 5, 1, BAL_OK, 3, 5, 0, 0},
    };
    for (int32_t mode : {BAL_EXPAND_EDGE, BAL_EXPAND_BACKGROUND}) {
        for (const auto &c : cases) {
            // A negative side converted to size_t would ask for an enormous vector, so such a case
            // gets an empty image.
            const auto src = random_bytes(c.rows > 0 ? size_t(c.rows) * c.cols : 0, uint32_t(c.rows * 100 + c.cols));
            Out o;
            const int32_t rc = bal_resize_block_size(src.data(), c.rows, c.cols, c.block, mode, &o.p, &o.rows, &o.cols,
                                                     &o.row_offset, &o.col_offset);
            ASSERT_EQ(rc, c.rc) << c.rows << "x" << c.cols;
            if (rc != BAL_OK) {
                EXPECT_EQ(o.p, nullptr);
                continue;
            }
            EXPECT_EQ(o.rows, c.out_rows) << c.rows << "x" << c.cols;
            EXPECT_EQ(o.cols, c.out_cols);
            EXPECT_EQ(o.row_offset, c.row_offset);
            EXPECT_EQ(o.col_offset, c.col_offset);
            // With the edge mode the source must come back completely; the background mode blurs
            // the two outermost pixels.
            expect_maps_back(o, src, c.rows, c.cols, mode == BAL_EXPAND_EDGE ? 0 : 2);
        }
    }
}

// Both sides leave remainders that pad, 5 and 7, so the output is 48 x 48 and no source pixel has
// been dropped.
TEST(CropPadResizeBlockSize, PadThenCropBackIsExact) {
    const int32_t H = 41, W = 43;
    const auto src = random_bytes(size_t(H) * W, 4);
    Out o;
    ASSERT_EQ(bal_resize_block_size(src.data(), H, W, 12, BAL_EXPAND_EDGE, &o.p, &o.rows, &o.cols, &o.row_offset,
                                    &o.col_offset),
              BAL_OK);
    std::vector<uint8_t> back(size_t(H) * W);
    // The offsets are negated because the roles are exchanged: 41 rows padded by 7 start at output
    // row 3, so the crop begins at +3.
    bal_crop_image(o.p, int32_t(o.rows), int32_t(o.cols), H, W, -o.row_offset, -o.col_offset, back.data());
    EXPECT_EQ(back, src);
}

TEST(CropPadResizeBlockSize, RealPrintToWholeBlocks) {
    const std::string path = halvo::test::fvc_image_path("FVC2002_DB1_B", 101, 1);
    // Skipping keeps the suite usable on machines without the image set; an image that is present
    // but cannot be read still fails below.
    if (path.empty()) GTEST_SKIP() << "FVC images not available";
    halvo::test::GreyImage img;
    ASSERT_TRUE(halvo::test::read_pgm(path, img));
    for (uint32_t block : {12u, 6u}) {
        for (int32_t mode : {BAL_EXPAND_EDGE, BAL_EXPAND_BACKGROUND}) {
            Out o;
            ASSERT_EQ(bal_resize_block_size(img.pixels.data(), img.rows, img.cols, block, mode, &o.p, &o.rows, &o.cols,
                                            &o.row_offset, &o.col_offset),
                      BAL_OK);
            // The exact size depends on the image, so only divisibility by the block is demanded
            // here.
            EXPECT_EQ(o.rows % block, 0u);
            EXPECT_EQ(o.cols % block, 0u);
            expect_maps_back(o, img.pixels, img.rows, img.cols, mode == BAL_EXPAND_EDGE ? 0 : 2);
        }
    }
}

// A mode that names no fill is refused on every path that pads (padding only, crop then pad
// through the scratch image, the block padder) before anything is allocated.
TEST(CropPadResizeBlockSize, UnknownModeIsRefusedWhenPaddingIsNeeded) {
    // One buffer of 1600 bytes serves all cases, as none of them has more than 40 rows or columns.
    const auto src = random_bytes(40 * 40, 5);
    using Resizer = int32_t (*)(const uint8_t *, int32_t, int32_t, uint32_t, int32_t, uint8_t **, uint32_t *,
                                uint32_t *, int32_t *, int32_t *);
    const struct {
        const char *name;
        Resizer fn;
        int32_t rows, cols, mode;
    } cases[] = {
        {"resize, both sides padded", bal_resize_block_size, 40, 40, 2},
        {"resize, rows cropped and columns padded", bal_resize_block_size, 39, 40, -1},
        {"resize, rows padded and columns cropped", bal_resize_block_size, 40, 39, 7},
        {"expand", bal_expand_block_size, 40, 37, -1},
    };
    for (const auto &c : cases) {
        // Created before the call, so that scratch or output memory taken ahead of the mode check
        // would be counted.
        AllocHook hook;
        Out o;
        EXPECT_EQ(c.fn(src.data(), c.rows, c.cols, 12, c.mode, &o.p, &o.rows, &o.cols, &o.row_offset, &o.col_offset),
                  BAL_OUT_OF_RANGE)
            << c.name;
        EXPECT_EQ(o.p, nullptr) << c.name;
        EXPECT_EQ(hook.allocations(), 0) << c.name;
    }
    // Without padding the mode is never used: a crop or a copy still succeeds.
    Out o;
    // 39 rows leave a remainder of 3 and are cropped, and 36 columns are kept, so mode 7 is never
    // consulted.
    EXPECT_EQ(bal_resize_block_size(src.data(), 39, 36, 12, 7, &o.p, &o.rows, &o.cols, &o.row_offset, &o.col_offset),
              BAL_OK);
}

TEST(CropPadResizeBlockSize, OutOfMemoryLeavesNothing) {
    // 39 x 40 with blocks of 12 crops the rows and pads the columns, the path that needs a scratch
    // image besides the output.
    const auto src = random_bytes(39 * 40, 6);
    for (int32_t mode : {BAL_EXPAND_EDGE, BAL_EXPAND_BACKGROUND}) {
        for_each_allocation_failure([&](AllocHook &hook) {
            // Starts as a non-null dummy that is never read through, so the null check below
            // proves that the kernel itself clears the pointer on failure.
            uint8_t *out = reinterpret_cast<uint8_t *>(1);
            uint32_t rows = 0, cols = 0;
            int32_t ro = 0, co = 0;
            const int32_t rc = bal_resize_block_size(src.data(), 39, 40, 12, mode, &out, &rows, &cols, &ro, &co);
            // Success is allowed only when no allocation failed. This differs from the plain
            // background call, which has no result code and falls back to the edge fill silently.
            if (rc == BAL_OK) {
                // Every failure is reported, including the background estimate's scratch.
                EXPECT_EQ(hook.failures(), 0);
                EXPECT_EQ(rows, 36u);
                // No owner holds this pointer, so it has to be released by hand on the success
                // path.
                lib_free(out);
            } else {
                EXPECT_GT(hook.failures(), 0);
                EXPECT_EQ(rc, BAL_NO_MEMORY);
                EXPECT_EQ(out, nullptr);
            }
        });
    }
}

TEST(CropPadCropBlockSize, OffsetsAndRefusals) {
    // The offset is half the remainder rounded down: 30 leaves 6 and starts at 3, 35 leaves 11 and
    // starts at 5 with 6 dropped at the end. A single block is enough here, whereas the resizer
    // wants three.
    const BlockCase cases[] = {
        {25, 30, 12, BAL_OK, 24, 24, 0, 3},  // the larger half of an odd remainder at the bottom
        {12, 12, 12, BAL_OK, 12, 12, 0, 0},
        {35, 12, 12, BAL_OK, 24, 12, 5, 0},
        {11, 30, 12, BAL_OUT_OF_RANGE, 0, 0, 0, 0},
        {30, 30, 0, BAL_OUT_OF_RANGE, 0, 0, 0, 0},
        {1, 1, 1, BAL_OK, 1, 1, 0, 0},
    };
    for (const auto &c : cases) {
        const auto src = random_bytes(size_t(c.rows) * c.cols, uint32_t(c.rows + c.cols));
        Out o;
        const int32_t rc = bal_crop_block_size(src.data(), uint32_t(c.rows), uint32_t(c.cols), c.block, &o.p, &o.rows,
                                               &o.cols, &o.row_offset, &o.col_offset);
        ASSERT_EQ(rc, c.rc) << c.rows << "x" << c.cols;
        if (rc != BAL_OK) {
            EXPECT_EQ(o.p, nullptr);
            continue;
        }
        EXPECT_EQ(o.rows, c.out_rows);
        EXPECT_EQ(o.cols, c.out_cols);
        EXPECT_EQ(o.row_offset, c.row_offset);
        EXPECT_EQ(o.col_offset, c.col_offset);
        expect_maps_back(o, src, c.rows, c.cols, 0);
    }
    AllocHook hook;
    // The hook comes after the table loop, so only this last crop runs with the forced failure.
    hook.fail_at(1);
    Out o;
    const auto src = random_bytes(30 * 30, 7);
    EXPECT_EQ(bal_crop_block_size(src.data(), 30, 30, 12, &o.p, &o.rows, &o.cols, &o.row_offset, &o.col_offset),
              BAL_NO_MEMORY);
    EXPECT_EQ(o.p, nullptr);
}

TEST(CropPadExpandBlockSize, PadsEverySideWithARemainder) {
    // The 39 columns grow by 9 to 48, four on the left and five on the right, where the resizer
    // would have cropped them to 36.
    const BlockCase cases[] = {
        {40, 37, 12, BAL_OK, 48, 48, -4, -5},  // odd padding 11: 5 above/left, 6 below/right
        {36, 39, 12, BAL_OK, 36, 48, 0, -4},   // a remainder of 3 pads too (no cropping here)
        {36, 36, 12, BAL_OK, 36, 36, 0, 0},        {35, 36, 12, BAL_OUT_OF_RANGE, 0, 0, 0, 0},
        {36, 36, 0, BAL_OUT_OF_RANGE, 0, 0, 0, 0},
    };
    for (int32_t mode : {BAL_EXPAND_EDGE, BAL_EXPAND_BACKGROUND}) {
        for (const auto &c : cases) {
            const auto src = random_bytes(size_t(c.rows) * c.cols, uint32_t(c.rows * 7 + c.cols));
            Out o;
            const int32_t rc = bal_expand_block_size(src.data(), c.rows, c.cols, c.block, mode, &o.p, &o.rows, &o.cols,
                                                     &o.row_offset, &o.col_offset);
            ASSERT_EQ(rc, c.rc) << c.rows << "x" << c.cols;
            if (rc != BAL_OK) continue;
            EXPECT_EQ(o.rows, c.out_rows);
            EXPECT_EQ(o.cols, c.out_cols);
            EXPECT_EQ(o.row_offset, c.row_offset);
            EXPECT_EQ(o.col_offset, c.col_offset);
            expect_maps_back(o, src, c.rows, c.cols, mode == BAL_EXPAND_EDGE ? 0 : 2);
        }
    }
    // Both sides of 40 x 37 need padding, and the background mode adds its own scratch allocations
    // to the one for the output.
    const auto src = random_bytes(40 * 37, 8);
    for_each_allocation_failure([&](AllocHook &hook) {
        Out o;
        const int32_t rc = bal_expand_block_size(src.data(), 40, 37, 12, BAL_EXPAND_BACKGROUND, &o.p, &o.rows, &o.cols,
                                                 &o.row_offset, &o.col_offset);
        // A failed scratch allocation must be reported as well, not hidden behind the edge fill.
        EXPECT_EQ(rc, hook.failures() ? BAL_NO_MEMORY : BAL_OK);
        if (rc != BAL_OK) {
            EXPECT_EQ(o.p, nullptr);
        }
    });
}

TEST(CropPadPadBytes, KnownAnswersAndAgreementWithTheResizer) {
    struct {
        uint32_t rows, cols, block;
        int32_t scale;
        uint32_t bytes;
    } cases[] = {
        {100, 100, 12, 1, 144 * 9 * 9 - 10000},  // 1664
        {87, 87, 12, 1, 0},                      // both sides crop to 84
        {100, 100, 6, 2, 102 * 102 - 10000},     // 404
        {100, 100, 0, 1, 0},                     // no division by zero
        {100, 100, 12, 0, 0},
    };
    // 100 leaves a remainder of 4 for both block sizes, so the sides grow to 108 or 102 and the
    // results are 11664 - 10000 and 10404 - 10000. The remainder of 3 in 87 is cropped, which adds
    // nothing.
    for (const auto &c : cases) EXPECT_EQ(bal_image_pad_bytes(c.rows, c.cols, c.block, c.scale), c.bytes);

    // For the pipeline's pairs a side grows exactly where the resizer pads it.
    std::vector<uint8_t> src(60 * 60, 128);
    for (auto [block, scale] : {std::pair<uint32_t, int32_t>{12, 1}, {6, 2}}) {
        // Begins at three blocks because the resizer refuses smaller sides; the upper limit of 60
        // keeps every size within the shared source buffer.
        for (int32_t rows = 3 * int32_t(block); rows < 60; rows += 5) {
            for (int32_t cols = 3 * int32_t(block); cols < 60; cols += 3) {
                Out o;
                // Only the reported sizes matter here, so a constant image will do.
                ASSERT_EQ(bal_resize_block_size(src.data(), rows, cols, block, BAL_EXPAND_EDGE, &o.p, &o.rows, &o.cols,
                                                &o.row_offset, &o.col_offset),
                          BAL_OK);
                // Signed 64-bit, because cropping can outweigh padding: 51 x 57 with blocks of 12
                // becomes 48 x 60, which is 2880 - 2907 = -27, and the expected count is then 0.
                const int64_t grown = int64_t(o.rows) * o.cols - int64_t(rows) * cols;
                EXPECT_EQ(bal_image_pad_bytes(uint32_t(rows), uint32_t(cols), block, scale),
                          uint32_t(grown > 0 ? grown : 0))
                    << rows << "x" << cols << " B " << block;
            }
        }
    }
}

}  // namespace
