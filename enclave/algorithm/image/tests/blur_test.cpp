/*
 * Checks the image blur kernels against slow direct means, hand-worked pixels, calls that write
 * over their input, and allocations that fail. The shared check templates take a kernel as a
 * function pointer, run it over the same table of small and awkward sizes, and compare it with a
 * reference computed from an untouched input. The box and binomial kernels use a common window
 * reference, while the masked and weighted kernels have their own references written out here.
 * Fixed examples then pin down what random data shows poorly: rounding direction, divisors at
 * clipped borders, wrapping and inclusive thresholds. An image is a flat row-major vector, so
 * pixel (y, x) sits at y * cols + x.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bal_blur.h"
#include "bal_image.h"
#include "halvo_reference_windows.h"
#include "halvo_test_alloc.h"
#include "halvo_test_images.h"
#include "kernel_checks.h"

using halvo::test::AllocHook;
using halvo::test::expect_in_and_out_of_place;
using halvo::test::expect_no_memory_leaves_output;
using halvo::test::random_pixels;
using halvo::test::ref_window_mean;
using halvo::test::WindowKernel;
using halvo::test::WindowMean;

namespace {

// Sizes that cover every window class: single pixel, single row/column, no inner rows or
// columns, odd and even counts, and rows longer than the kernels' internal chunk.
const std::pair<uint32_t, uint32_t> kSizes[] = {{1, 1}, {1, 5}, {6, 1}, {2, 2}, {2, 5},   {5, 2},
                                                {3, 3}, {4, 7}, {7, 4}, {5, 5}, {3, 1100}};

// Widening rows before the multiplication keeps the pixel count out of 32-bit arithmetic.
template <class P>
std::vector<P> random_image(uint32_t rows, uint32_t cols, uint32_t seed) {
    return random_pixels<P>(size_t(rows) * cols, seed);
}

// Out of place against the reference, then in place against out of place.
template <class P>
void check_against_reference(WindowKernel<P> kernel, WindowMean kind) {
    // The seed starts again at 1 on each call, so the box and the binomial kernel of one type are
    // given the same seeds size by size.
    uint32_t seed = 1;
    for (auto [rows, cols] : kSizes) {
        SCOPED_TRACE(testing::Message() << rows << "x" << cols);
        const std::vector<P> in = random_image<P>(rows, cols, seed++);
        // The captures rows = rows and cols = cols make plain copies, because before C++20 a
        // lambda cannot capture a structured binding directly.
        expect_in_and_out_of_place(
            in, ref_window_mean(kind, in, rows, cols),
            [&, rows = rows, cols = cols](const P *src, P *dst) { return kernel(src, rows, cols, dst); });
    }
}

template <class P>
void check_no_memory(WindowKernel<P> kernel) {
    // The 4 x 5 size has inner rows and inner columns, so the call is an ordinary one and not one
    // of the degenerate shapes.
    const std::vector<P> in = random_image<P>(4, 5, 7);
    expect_no_memory_leaves_output(in.size(), P(3), [&](P *out) { return kernel(in.data(), 4, 5, out); });
}

// Both kernels of a type must have the same signature; they differ only in the reference rule they
// are held to. Call it with the element type spelled out, as the test below does.
template <class P>
void check_family(WindowKernel<P> box, WindowKernel<P> binomial) {
    check_against_reference(box, WindowMean::box);
    check_against_reference(binomial, WindowMean::binomial);
    check_no_memory(box);
    check_no_memory(binomial);
}

}  // namespace

TEST(BlurFamilies, MatchWindowRuleInAndOutOfPlace) {
    check_family<uint8_t>(bal_blur_uint8, bal_blur_weighted_uint8);
    check_family<int8_t>(bal_blur_int8, bal_blur_weighted_int8);
    check_family<uint16_t>(bal_blur_uint16, bal_blur_weighted_uint16);
    check_family<int16_t>(bal_blur_int16, bal_blur_weighted_int16);
    check_family<int32_t>(bal_blur_int32, bal_blur_weighted_int32);
}

TEST(BlurFamilies, KnownAnswers) {
    // 1..9: corner (1+2+4+5)/4 = 3, top edge 21/6 = 3, left edge 27/6 = 4, centre 45/9 = 5,
    // bottom-right (5+6+8+9)/4 = 7.
    const uint8_t img[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Nine bytes serve all the images of this test. The smaller ones fill only the front, so later
    // comparisons stop at their own pixel count.
    uint8_t out[9];
    ASSERT_EQ(bal_blur_uint8(img, 3, 3, out), BAL_OK);
    // The cells not worked above are top right 16/4 = 4, right edge 33/6 = 5, bottom left 24/4 = 6
    // and bottom edge 39/6 = 6. The divisor is the number of cells inside the image, not a fixed
    // 9.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 9), (std::vector<uint8_t>{3, 3, 4, 4, 5, 5, 6, 6, 7}));
    // Binomial: corner (4*1+2*2+2*4+5)/9 = 21/9 = 2; top edge (2*1+4*2+2*3+4+2*5+6)/12 = 36/12 = 3;
    // centre 80/16 = 5.
    ASSERT_EQ(bal_blur_weighted_uint8(img, 3, 3, out), BAL_OK);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 3);
    EXPECT_EQ(out[4], 5);

    // 2 x 2: box is the mean of four; binomial (4 own + 2 + 2 + diagonal) / 9.
    const uint8_t sq[4] = {10, 20, 30, 200};
    ASSERT_EQ(bal_blur_uint8(sq, 2, 2, out), BAL_OK);
    // In a 2 x 2 image every clipped window is the whole image, so all four outputs are 260 / 4 =
    // 65.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{65, 65, 65, 65}));
    ASSERT_EQ(bal_blur_weighted_uint8(sq, 2, 2, out), BAL_OK);
    // The quotients are 340/9 = 37, 530/9 = 58, 560/9 = 62 and 910/9 = 101. Unlike the box, the
    // binomial tells the four pixels apart because each one weighs itself by 4.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4),
              (std::vector<uint8_t>{(40 + 40 + 60 + 200) / 9, (80 + 20 + 400 + 30) / 9, (120 + 20 + 400 + 20) / 9,
                                    (800 + 40 + 60 + 10) / 9}));

    // Signed quotients truncate toward zero: -10 / 4 = -2, not -3.
    int16_t neg[4] = {-1, -2, -3, -4};
    ASSERT_EQ(bal_blur_int16(neg, 2, 2, neg), BAL_OK);
    EXPECT_EQ(std::vector<int16_t>(neg, neg + 4), (std::vector<int16_t>(4, -2)));

    // Single pixel and single row: the clipped window, (7+1)/2 = 4 and (7+1+4)/3 = 4.
    uint8_t one = 77;
    // Only the centre weight of 4 lies inside the image, so the result is 4 * 77 / 4 = 77.
    ASSERT_EQ(bal_blur_weighted_uint8(&one, 1, 1, &one), BAL_OK);
    EXPECT_EQ(one, 77);
    const uint8_t line[3] = {7, 1, 4};
    ASSERT_EQ(bal_blur_uint8(line, 1, 3, out), BAL_OK);
    // The last pixel sees only 1 and 4, and 5 / 2 truncates to 2. The column form below must give
    // the same three values, since only the direction of clipping changes.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{4, 4, 2}));
    ASSERT_EQ(bal_blur_uint8(line, 3, 1, out), BAL_OK);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{4, 4, 2}));
}

// A constant image is the worst case for the running sum, and the exact mean is known without a
// reference: the divisor has to match the weights for the value to come back.
TEST(BlurFamilies, ExtremesDoNotWrap) {
    // Constant images come back unchanged at the limits of every type; the 32-bit members
    // sum in 64 bits.
    std::vector<uint16_t> u16(12, 65535);
    // A full binomial window sums to 16 * 65535 = 1048560, far beyond 16 bits.
    ASSERT_EQ(bal_blur_weighted_uint16(u16.data(), 3, 4, u16.data()), BAL_OK);
    EXPECT_EQ(u16, std::vector<uint16_t>(12, 65535));
    std::vector<int32_t> i32(12, INT32_MIN);
    // An inner window sums to 9 * INT32_MIN = -19327352832, which needs more than 32 bits.
    ASSERT_EQ(bal_blur_int32(i32.data(), 3, 4, i32.data()), BAL_OK);
    EXPECT_EQ(i32, std::vector<int32_t>(12, INT32_MIN));
    std::vector<int32_t> top(12, INT32_MAX);
    ASSERT_EQ(bal_blur_weighted_int32(top.data(), 4, 3, top.data()), BAL_OK);
    EXPECT_EQ(top, std::vector<int32_t>(12, INT32_MAX));
    std::vector<int8_t> i8(6, -128);
    // With two rows there is no inner row; the middle column has weights adding up to 12, so its
    // sum is -1536 and must not be kept in 8 bits.
    ASSERT_EQ(bal_blur_weighted_int8(i8.data(), 2, 3, i8.data()), BAL_OK);
    EXPECT_EQ(i8, std::vector<int8_t>(6, -128));
}

TEST(BlurFamilies, EmptyImageIsANoOp) {
    AllocHook hook;
    uint8_t px = 5;
    EXPECT_EQ(bal_blur_uint8(&px, 0, 4, &px), BAL_OK);
    // With zero columns there is no pixel to touch, so even null pointers have to be accepted.
    EXPECT_EQ(bal_blur_weighted_uint16(nullptr, 3, 0, nullptr), BAL_OK);
    EXPECT_EQ(hook.allocations(), 0);
}

TEST(BlurUpsample, MatchesRuleAndInterpolatesSamples) {
    check_against_reference<int8_t>(bal_blur_weighted_int8_upsample, WindowMean::upsample);
    check_no_memory<int8_t>(bal_blur_weighted_int8_upsample);

    // a 0 b / 0 0 0 / c 0 d with signed samples: means truncate toward zero.
    const int8_t a = 20, b = -7, c = 9, d = -30;
    int8_t f[9] = {a, 0, b, 0, 0, 0, c, 0, d};
    ASSERT_EQ(bal_blur_weighted_int8_upsample(f, 3, 3, f), BAL_OK);
    // The quotients are 13/2 = 6, 29/2 = 14, -8/4 = -2, -37/2 = -18 and -21/2 = -10. The samples
    // themselves come back exactly, as their own weight 4 is divided out again.
    const int8_t want[9] = {a, (a + b) / 2, b, (a + c) / 2, (a + b + c + d) / 4, (b + d) / 2, c, (c + d) / 2, d};
    EXPECT_EQ(std::vector<int8_t>(f, f + 9), std::vector<int8_t>(want, want + 9));

    // 2 x 2 with one sample: the sample everywhere (the last row and column hold none).
    int8_t g[4] = {-5, 0, 0, 0};
    // The right pixel sees the sample with weight 2, so -10 has to be divided by 2, and the
    // diagonal one sees it with weight 1. The divisor must therefore be the weight of the sample
    // positions inside the window; a fixed 4 would give -2 and -1.
    ASSERT_EQ(bal_blur_weighted_int8_upsample(g, 2, 2, g), BAL_OK);
    EXPECT_EQ(std::vector<int8_t>(g, g + 4), (std::vector<int8_t>(4, -5)));

    // Not a sample field: an inner 100 becomes 16 * 100 / 4 = 400, stored wrapping as -112.
    int8_t h[9] = {100, 100, 100, 100, 100, 100, 100, 100, 100};
    ASSERT_EQ(bal_blur_weighted_int8_upsample(h, 3, 3, h), BAL_OK);
    EXPECT_EQ(h[4], int8_t(-112));
    EXPECT_EQ(h[0], int8_t(9 * 100 / 4 - 256));  // corner: 900 / 4 = 225 -> -31
}

// Bit 0 of the flags selects the even rows and bit 1 the odd ones; rows not selected must be
// copied. A selected row becomes (above + 2 * own + below) / 4, and the first or last row averages
// with its single neighbour.
TEST(BlurVertically, SelectsRowsByParity) {
    // Four rows of constant values 10, 20, 40, 80 (three columns).
    auto image = [] {
        std::vector<uint8_t> v;
        for (uint8_t r : {10, 20, 40, 80}) v.insert(v.end(), 3, r);
        return v;
    };
    // Since the input rows are constant, one expected value per row is enough for all three
    // columns.
    struct Case {
        uint32_t flags;
        uint8_t rows[4];
    } cases[] = {
        {0, {10, 20, 40, 80}},
        {1, {15, 20, (20 + 80 + 80) / 4, 80}},  // rows 0 and 2
        {2, {10, (10 + 40 + 40) / 4, 40, 60}},  // rows 1 and 3 (3: mean of rows 2 and 3)
        {3, {15, 22, 45, 60}},
        {4, {10, 20, 40, 80}},  // other bits are ignored
    };
    // Flags 3 show that neighbours are read before they are blurred: row 1 is (10 + 40 + 40) / 4 =
    // 22, while using the new row 0 value of 15 would give 95 / 4 = 23.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        std::vector<uint8_t> in = image(), out(12, 0);
        ASSERT_EQ(bal_blur_vertically_uint8(in.data(), 4, 3, c.flags, out.data()), BAL_OK);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 3; ++x) EXPECT_EQ(out[y * 3 + x], c.rows[y]) << y;
        // This call overwrites the input, so the image is built anew for each case and the
        // out-of-place result must already have been checked.
        ASSERT_EQ(bal_blur_vertically_uint8(in.data(), 4, 3, c.flags, in.data()), BAL_OK);
        EXPECT_EQ(in, out);
    }
    uint8_t lone[2] = {9, 250};  // a single row has no vertical neighbour
    // Both selection bits are set, yet 9 and 250 stay apart, which also shows that nothing is
    // mixed along the row.
    ASSERT_EQ(bal_blur_vertically_uint8(lone, 1, 2, 3, lone), BAL_OK);
    EXPECT_EQ(lone[0], 9);
    EXPECT_EQ(lone[1], 250);

    const std::vector<uint8_t> in = image();
    expect_no_memory_leaves_output(12, uint8_t(1),
                                   [&](uint8_t *out) { return bal_blur_vertically_uint8(in.data(), 4, 3, 3, out); });
}

// Cells beyond the image count with the given outside value, so the divisor stays 9 even at the
// corners, unlike the clipped windows of the other blurs.
TEST(BlurEdge, WritesOnlyTheFrame) {
    // White 5 x 5, outside value 0, frame 1: corners 4 * 255 / 9 = 113, edges 6 * 255 / 9 = 170.
    std::vector<uint8_t> in(25, 255), out(25, 7);
    ASSERT_EQ(bal_blur_edge_uint8(in.data(), 5, 5, 1, 0, out.data()), BAL_OK);
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 5; ++x) {
            const bool ry = y == 0 || y == 4, rx = x == 0 || x == 4;
            // The output was filled with 7 beforehand, so a 7 left in the inner part proves the
            // kernel did not even copy the source there.
            const int want = ry && rx ? 113 : (ry || rx ? 170 : 7);  // inner 3 x 3 not written
            EXPECT_EQ(out[y * 5 + x], want) << y << "," << x;
        }
    }
    // In place keeps the inner values.
    ASSERT_EQ(bal_blur_edge_uint8(in.data(), 5, 5, 1, 0, in.data()), BAL_OK);
    // Index 12 is the centre pixel, row 2 and column 2.
    EXPECT_EQ(in[12], 255);
    EXPECT_EQ(in[0], 113);

    // A frame of half the size covers everything; outside value 255 keeps a white image.
    std::vector<uint8_t> w(12, 255), wout(12, 0);
    // With a frame of 2 on three rows, the bands from top and bottom overlap. Each window then
    // sums to 9 * 255, whether its cells lie inside or outside.
    ASSERT_EQ(bal_blur_edge_uint8(w.data(), 3, 4, 2, 255, wout.data()), BAL_OK);
    EXPECT_EQ(wout, w);
    // Inner pixel of a fully covered image: plain mean of its nine cells.
    const uint8_t g[9] = {0, 0, 0, 0, 90, 0, 0, 0, 0};
    uint8_t gout[9];
    // The centre gives 90 / 9 = 10 with no outside cell involved. The corner has five outside
    // cells of 9 plus the 90, so 135 / 9 = 15.
    ASSERT_EQ(bal_blur_edge_uint8(g, 3, 3, 2, 9, gout), BAL_OK);
    EXPECT_EQ(gout[4], 10);
    EXPECT_EQ(gout[0], (5 * 9 + 90) / 9);

    // Width 0: no allocation, nothing written.
    AllocHook hook;
    // This vector is created while the hook is live and the count must still be 0, so the hook
    // does not count the allocations of std::vector.
    std::vector<uint8_t> untouched(25, 7);
    EXPECT_EQ(bal_blur_edge_uint8(in.data(), 5, 5, 0, 0, untouched.data()), BAL_OK);
    EXPECT_EQ(untouched, std::vector<uint8_t>(25, 7));
    EXPECT_EQ(hook.allocations(), 0);
}

TEST(BlurEdge, NoMemory) {
    const std::vector<uint8_t> in(20, 200);
    expect_no_memory_leaves_output(20, uint8_t(1),
                                   [&](uint8_t *out) { return bal_blur_edge_uint8(in.data(), 4, 5, 1, 0, out); });
}

// A window cell takes part only if it differs from the centre by no more than the threshold. The
// centre always qualifies, so the divisor cannot be zero.
TEST(BlurSelective, KeepsFlatRegionsAndAveragesWithinThreshold) {
    // Two flat regions 20 | 200: nothing crosses the boundary with threshold 10.
    std::vector<uint8_t> in(6 * 6);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) in[y * 6 + x] = x < 3 ? 20 : 200;
    std::vector<uint8_t> out(in.size());
    // The padding value 255 is 55 away from 200 and 235 away from 20, so it is left out at the
    // borders of both regions too.
    ASSERT_EQ(bal_blur_selective_uint8(in.data(), 6, 6, 1, 10, out.data()), BAL_OK);
    EXPECT_EQ(out, in);

    // Threshold 0 is the identity; 255 the plain mean over the padding of 255.
    const std::vector<uint8_t> rnd = random_image<uint8_t>(4, 5, 3);
    ASSERT_EQ(bal_blur_selective_uint8(rnd.data(), 4, 5, 2, 0, out.data()), BAL_OK);
    // The output still has room for the 6 x 6 image, so only the first 4 * 5 = 20 bytes belong to
    // this result.
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 20), rnd);
    uint8_t px = 0;
    // The padding differs from the pixel by exactly 255 and must be taken, so the comparison is
    // inclusive: 2040 / 9 = 226.
    ASSERT_EQ(bal_blur_selective_uint8(&px, 1, 1, 1, 255, &px), BAL_OK);
    EXPECT_EQ(px, 8 * 255 / 9);

    // Hand-worked window: centre 100, neighbours 95 / 104 taken, 150 and 30 not.
    std::vector<uint8_t> sel = {95, 150, 104, 30, 100, 30, 150, 95, 104};
    ASSERT_EQ(bal_blur_selective_uint8(sel.data(), 3, 3, 1, 5, sel.data()), BAL_OK);
    // The two cells of 95 are exactly 5 away from the centre and count; 498 / 5 = 99.
    EXPECT_EQ(sel[4], (95 + 104 + 100 + 95 + 104) / 5);
}

TEST(BlurSelective, NoMemoryIsReported) {
    const std::vector<uint8_t> in = random_image<uint8_t>(3, 3, 9);
    expect_no_memory_leaves_output(9, uint8_t(1),
                                   [&](uint8_t *out) { return bal_blur_selective_uint8(in.data(), 3, 3, 1, 20, out); });
}

// ---- Masked and weight-image blurs ---------------------------------------------------------

namespace {

// Direct form of the masked mean: every read from the input.
template <class P>
std::vector<P> masked_reference(const std::vector<P> &in, const std::vector<uint8_t> &mask, int rows, int cols) {
    // Starting from a copy gives every pixel with no foreground in its window its input value.
    std::vector<P> out = in;
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            int64_t sum = 0, count = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int yy = y + dy, xx = x + dx;
                    if (yy < 0 || yy >= rows || xx < 0 || xx >= cols) continue;
                    if (mask[yy * cols + xx]) sum += in[yy * cols + xx], ++count;
                }
            const bool border = y == 0 || y == rows - 1 || x == 0 || x == cols - 1;
            // A count of 9 means a whole window of foreground, and such inner pixels are kept.
            // Border pixels are averaged even if all their cells are foreground.
            if (!border && count == 9) continue;
            // The pixel's own mask value is not asked for, so background next to foreground is
            // filled in as well. The division truncates toward zero for signed types.
            if (count) out[y * cols + x] = P(sum / count);
        }
    }
    return out;
}

}  // namespace

TEST(BlurFingerprintEdge, MatchesRuleOnRandomMasks) {
    uint32_t seed = 40;
    for (auto [rows, cols] : kSizes) {
        SCOPED_TRACE(testing::Message() << rows << "x" << cols);
        const std::vector<int16_t> in = random_image<int16_t>(rows, cols, seed++);
        std::vector<uint8_t> mask = random_image<uint8_t>(rows, cols, seed++);
        for (auto &m : mask) m = m < 170 ? m : 0;  // mostly foreground, any non-zero counts
        expect_in_and_out_of_place(in, masked_reference(in, mask, int(rows), int(cols)),
                                   [&, rows = rows, cols = cols](const int16_t *src, int16_t *dst) {
                                       return bal_blur_fingerprint_edge_int16(src, mask.data(), rows, cols, dst);
                                   });

        const std::vector<uint16_t> in16 = random_image<uint16_t>(rows, cols, seed++);
        std::vector<uint16_t> out16(in16.size());
        // The other element types reuse the same mask and are checked out of place only.
        ASSERT_EQ(bal_blur_fingerprint_edge_uint16(in16.data(), mask.data(), rows, cols, out16.data()), BAL_OK);
        EXPECT_EQ(out16, masked_reference(in16, mask, int(rows), int(cols)));
        const std::vector<int8_t> in8 = random_image<int8_t>(rows, cols, seed++);
        std::vector<int8_t> out8(in8.size());
        ASSERT_EQ(bal_blur_fingerprint_edge_int8(in8.data(), mask.data(), rows, cols, out8.data()), BAL_OK);
        EXPECT_EQ(out8, masked_reference(in8, mask, int(rows), int(cols)));
    }
}

TEST(BlurFingerprintEdge, KnownMasks) {
    const std::vector<uint8_t> img = random_image<uint8_t>(5, 5, 11);
    std::vector<uint8_t> out(25);
    // No foreground: unchanged.
    const std::vector<uint8_t> none(25, 0);
    ASSERT_EQ(bal_blur_fingerprint_edge_uint8(img.data(), none.data(), 5, 5, out.data()), BAL_OK);
    EXPECT_EQ(out, img);
    // All foreground: inner pixels kept, border = clipped box mean.
    const std::vector<uint8_t> all(25, 255);
    std::vector<uint8_t> box(25);
    // The plain box blur supplies the expected border, which ties the two kernels to the same
    // clipped divisor and the same truncation.
    ASSERT_EQ(bal_blur_uint8(img.data(), 5, 5, box.data()), BAL_OK);
    ASSERT_EQ(bal_blur_fingerprint_edge_uint8(img.data(), all.data(), 5, 5, out.data()), BAL_OK);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) {
            const bool border = y == 0 || y == 4 || x == 0 || x == 4;
            EXPECT_EQ(out[y * 5 + x], border ? box[y * 5 + x] : img[y * 5 + x]) << y << "," << x;
        }
    // A single foreground pixel spreads its value to its eight neighbours only.
    std::vector<uint8_t> one(25, 0);
    one[12] = 1;
    // Each of the nine windows around the centre holds one foreground cell, so the mean is that
    // cell's value with a divisor of 1. The mask value 1 must work like the 255 used above.
    ASSERT_EQ(bal_blur_fingerprint_edge_uint8(img.data(), one.data(), 5, 5, out.data()), BAL_OK);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) {
            const bool near = y >= 1 && y <= 3 && x >= 1 && x <= 3;
            EXPECT_EQ(out[y * 5 + x], near ? img[12] : img[y * 5 + x]);
        }
    // Foreground corner -9 -3 / -12 -30: the corner pixel becomes -54 / 4 = -13.
    const int16_t corner[9] = {-9, -3, 50, -12, -30, 50, 50, 50, 50};
    const uint8_t cmask[9] = {1, 1, 0, 1, 1, 0, 0, 0, 0};
    int16_t cout[9];
    ASSERT_EQ(bal_blur_fingerprint_edge_int16(corner, cmask, 3, 3, cout), BAL_OK);
    // The quotient is -13.5, so rounding down would give -14 instead.
    EXPECT_EQ(cout[0], -13);
}

TEST(BlurFingerprintEdge, NoMemory) {
    const std::vector<uint8_t> in = random_image<uint8_t>(3, 4, 5);
    const std::vector<uint8_t> mask(12, 1);
    expect_no_memory_leaves_output(12, uint8_t(1), [&](uint8_t *out) {
        return bal_blur_fingerprint_edge_uint8(in.data(), mask.data(), 3, 4, out);
    });
}

namespace {

// The weights apply only to inner rows. The first and last rows fall back to the plain clipped box
// mean, and left and right borders merely drop the cells outside.
template <class P>
std::vector<P> weight_reference(const std::vector<P> &in, const std::vector<uint8_t> &w, int rows, int cols) {
    std::vector<P> out(in.size());
    for (int y = 0; y < rows; ++y) {
        const bool plain = y == 0 || y == rows - 1;
        for (int x = 0; x < cols; ++x) {
            int64_t sum = 0, weight = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int yy = y + dy, xx = x + dx;
                    if (yy < 0 || yy >= rows || xx < 0 || xx >= cols) continue;
                    const int64_t k = plain ? 1 : w[yy * cols + xx];
                    sum += k * int64_t(in[yy * cols + xx]);
                    weight += k;
                }
            // A window whose weights are all zero gives 0 rather than a division by zero.
            out[y * cols + x] = weight ? P(sum / weight) : P(0);
        }
    }
    return out;
}

template <class P>
using WeightKernel = int32_t (*)(const P *, uint32_t, uint32_t, const uint8_t *, P *);

// Sizes with one or two rows consist only of first and last rows, so there the weight image must
// have no effect at all.
template <class P>
void check_weight_member(WeightKernel<P> kernel) {
    uint32_t seed = 90;
    for (auto [rows, cols] : kSizes) {
        SCOPED_TRACE(testing::Message() << rows << "x" << cols);
        const std::vector<P> in = random_image<P>(rows, cols, seed++);
        std::vector<uint8_t> w = random_image<uint8_t>(rows, cols, seed++);
        for (size_t i = 0; i < w.size(); i += 3) w[i] = 0;  // windows with zero weights too
        expect_in_and_out_of_place(
            in, weight_reference(in, w, int(rows), int(cols)),
            [&, rows = rows, cols = cols](const P *src, P *dst) { return kernel(src, rows, cols, w.data(), dst); });
    }
    const std::vector<P> in = random_image<P>(4, 3, 1);
    const std::vector<uint8_t> w(12, 2);
    expect_no_memory_leaves_output(12, P(1), [&](P *out) { return kernel(in.data(), 4, 3, w.data(), out); });
}

}  // namespace

// This family also has a uint32_t member, so its products are summed in 64 bits in the reference.
TEST(BlurWithWeight, MatchesRuleForEveryMember) {
    check_weight_member<uint8_t>(bal_blur_with_weight_uint8);
    check_weight_member<int8_t>(bal_blur_with_weight_int8);
    check_weight_member<uint16_t>(bal_blur_with_weight_uint16);
    check_weight_member<int16_t>(bal_blur_with_weight_int16);
    check_weight_member<uint32_t>(bal_blur_with_weight_uint32);
    check_weight_member<int32_t>(bal_blur_with_weight_int32);
}

TEST(BlurWithWeight, UniformAndZeroWeights) {
    const std::vector<uint8_t> img = random_image<uint8_t>(5, 4, 21);
    std::vector<uint8_t> box(20), out(20);
    ASSERT_EQ(bal_blur_uint8(img.data(), 5, 4, box.data()), BAL_OK);
    const std::vector<uint8_t> ones(20, 1), zeros(20, 0);
    ASSERT_EQ(bal_blur_with_weight_uint8(img.data(), 5, 4, ones.data(), out.data()), BAL_OK);
    EXPECT_EQ(out, box);
    ASSERT_EQ(bal_blur_with_weight_uint8(img.data(), 5, 4, zeros.data(), out.data()), BAL_OK);
    // Indices below 4 and from 16 up are the first and last of five rows, which ignore the weights
    // and keep their box mean even when all weights are zero.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(out[i], i < 4 || i >= 16 ? box[i] : 0) << i;

    // Large weights on large values: 255 * 255 * 3 per column does not fit 16 bits.
    const std::vector<uint8_t> white(9, 255);
    // The white image serves as its own weights: the middle pixel is 9 * 255 * 255 divided by 9 *
    // 255, which is 255 again.
    ASSERT_EQ(bal_blur_with_weight_uint8(white.data(), 3, 3, white.data(), out.data()), BAL_OK);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 9), white);

    // Hand-worked inner pixel: weights 1 on 10, 3 on 40, others 0 -> 130 / 4 = 32.
    const uint8_t v[9] = {10, 99, 99, 99, 40, 99, 99, 99, 99};
    const uint8_t w[9] = {1, 0, 0, 0, 3, 0, 0, 0, 0};
    uint8_t o[9];
    ASSERT_EQ(bal_blur_with_weight_uint8(v, 3, 3, w, o), BAL_OK);
    EXPECT_EQ(o[4], 32);
    // The window of the right-hand pixel covers columns 1 and 2, so the weighted 10 in column 0 is
    // out of reach and 3 * 40 / 3 remains.
    EXPECT_EQ(o[5], 40);  // only the weighted 40 in its window
}
