// Segmentation against a direct form of its definition: the threshold search over the bytes
// themselves, the mask clean-up step by step with plain flood fills, and the block features
// from the library's block means and pb_sqrt_16 (the stage fuses them into one pass over a
// root table). Random masks and synthetic prints at both scales.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bal_binarize.h"
#include "bal_image.h"
#include "bal_morphology.h"
#include "bal_normalize.h"
#include "bal_orientation.h"
#include "bal_scale.h"
#include "bal_segmentation.h"
#include "halvo_synthetic.h"
#include "pb_roots.h"

namespace {

using Bytes = std::vector<uint8_t>;

int32_t direct_threshold(const Bytes &v, uint8_t t0) {
    uint32_t t = t0;
    for (;;) {
        uint64_t nl = 0, sl = 0, nu = 0, su = 0;
        for (uint8_t x : v) {
            if (x < t) {
                ++nl;
                sl += x;
            } else {
                ++nu;
                su += x;
            }
        }
        const uint32_t ml = nl ? uint32_t(sl / nl) : t, mu = nu ? uint32_t(su / nu) : t;
        const int32_t next = int32_t((mu + 4 * ml) / 5);
        const int32_t moved = int32_t(uint8_t(next)) - int32_t(t);
        if (moved >= -2 && moved <= 2) return next;
        t = uint8_t(next);
    }
}

struct Grid {
    int rows, cols;
    Bytes m;
    bool in(int r, int c) const { return r >= 0 && c >= 0 && r < rows && c < cols; }
    int at(int r, int c) const { return in(r, c) && m[size_t(r) * cols + c] ? 1 : 0; }
    uint8_t &cell(int r, int c) { return m[size_t(r) * cols + c]; }
};

// Region of (r, c) (finger blocks 4-connected, or background blocks 8-connected), by a
// depth-first fill; the blocks in the order found.
std::vector<int> region(const Grid &g, std::vector<int> &label, int r, int c, int id, bool background) {
    std::vector<int> found, stack = {r * g.cols + c};
    label[size_t(stack[0])] = id;
    while (!stack.empty()) {
        const int k = stack.back();
        stack.pop_back();
        found.push_back(k);
        for (int dr = -1; dr <= 1; ++dr)
            for (int dc = -1; dc <= 1; ++dc) {
                if ((dr == 0 && dc == 0) || (!background && dr && dc)) continue;
                const int rr = k / g.cols + dr, cc = k % g.cols + dc;
                if (!g.in(rr, cc) || label[size_t(rr) * g.cols + cc] || g.at(rr, cc) != !background) continue;
                label[size_t(rr) * g.cols + cc] = id;
                stack.push_back(rr * g.cols + cc);
            }
    }
    return found;
}

Bytes direct_filter(Bytes mask, int rows, int cols) {
    bal_binarize_remove_holes(mask.data(), rows, cols, mask.data());
    Grid g{rows, cols, mask};
    const int lr = rows - 1, lc = cols - 1;
    const int corners[4][4] = {{0, 0, 1, 1}, {0, lc, 1, -1}, {lr, 0, -1, 1}, {lr, lc, -1, -1}};
    for (const auto &k : corners)
        if (g.at(k[0], k[1]) && g.at(k[0] + k[2], k[1]) + g.at(k[0], k[1] + k[3]) + g.at(k[0] + k[2], k[1] + k[3]) <= 2)
            g.cell(k[0], k[1]) = 0;
    const auto row_test = [&](int r, int c, int in) {
        const int n = g.at(r, c - 1) + g.at(r, c + 1) + g.at(r + in, c - 1) + g.at(r + in, c) + g.at(r + in, c + 1);
        if (g.at(r, c) && n <= 2) g.cell(r, c) = 0;
    };
    const auto col_test = [&](int r, int c, int in) {
        const int n = g.at(r - 1, c) + g.at(r + 1, c) + g.at(r - 1, c + in) + g.at(r, c + in) + g.at(r + 1, c + in);
        if (g.at(r, c) && n <= 2) g.cell(r, c) = 0;
    };
    for (int c = 1; c < lc; ++c) {
        row_test(0, c, 1);
        row_test(lr, c, -1);
    }
    for (int r = 1; r < lr; ++r) {
        col_test(r, 0, 1);
        col_test(r, lc, -1);
    }
    // Largest finger region; the first found wins a tie.
    std::vector<int> label(g.m.size(), 0), best;
    int id = 0;
    for (int k = 0; k < rows * cols; ++k)
        if (g.m[size_t(k)] && !label[size_t(k)]) {
            std::vector<int> r = region(g, label, k / cols, k % cols, ++id, false);
            if (r.size() > best.size()) best = r;
        }
    Bytes kept(g.m.size(), 0);
    for (int k : best) kept[size_t(k)] = 1;
    g.m = kept;
    // Background touching at most one side of the grid becomes finger.
    std::fill(label.begin(), label.end(), 0);
    id = 0;
    for (int k = 0; k < rows * cols; ++k) {
        if (g.m[size_t(k)] || label[size_t(k)]) continue;
        const std::vector<int> r = region(g, label, k / cols, k % cols, ++id, true);
        bool top = false, bottom = false, left = false, right = false;
        for (int b : r) {
            top |= b / cols == 0;
            bottom |= b / cols == lr;
            left |= b % cols == 0;
            right |= b % cols == lc;
        }
        if (int(top) + bottom + left + right <= 1)
            for (int b : r) g.m[size_t(b)] = 1;
    }
    EXPECT_EQ(bal_open(g.m.data(), rows, cols, g.m.data()), BAL_OK);
    EXPECT_EQ(bal_binarize_blur(g.m.data(), rows, cols, g.m.data()), BAL_OK);
    return g.m;
}

Bytes direct_segment(const Bytes &image, int rows, int cols, int br, int bc, int b, int scale) {
    const int f = scale == 1 ? 2 : 1, h = b / f, wr = rows / f, wc = cols / f;
    Bytes work(size_t(wr) * wc);
    if (f == 2)
        EXPECT_EQ(bal_scale_down_bilinear_2_uint8(image.data(), rows, cols, work.data()), BAL_OK);
    else
        work = image;
    bal_normalize_image_simple(work.data(), wr, wc, 127, 80, work.data());
    Bytes means(size_t(br) * bc), energies(means.size());
    bal_mean_blockwise_uint8(work.data(), wr, wc, h, br, bc, means.data());
    std::vector<int8_t> gx(work.size()), gy(work.size());
    bal_sobel_2(work.data(), wr, wc, gx.data(), gy.data());
    for (int r = 0; r < br; ++r)
        for (int c = 0; c < bc; ++c) {
            uint32_t sum = 0;
            for (int y = r * h; y < (r + 1) * h; ++y)
                for (int x = c * h; x < (c + 1) * h; ++x) {
                    const int32_t u = gx[size_t(y) * wc + x], v = gy[size_t(y) * wc + x];
                    sum += pb_sqrt_16(uint32_t(u * u + v * v));
                }
            const uint32_t e = 8 * sum / uint32_t(h * h);
            energies[size_t(r) * bc + c] = uint8_t(e > 255 ? 255 : e);
        }
    const uint8_t tm = uint8_t(direct_threshold(means, 128));
    int32_t te = direct_threshold(energies, 64);
    if (uint8_t(te) >= 128) te = 128;
    Bytes mask(means.size());
    for (size_t k = 0; k < mask.size(); ++k) mask[k] = means[k] < tm || energies[k] > te;
    return direct_filter(mask, br, bc);
}

}  // namespace

TEST(SegmentationDirect, ThresholdSearch) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 400; ++trial) {
        // Two or three grey clusters of random centres and spreads.
        Bytes v(size_t(1 + rng() % 300));
        const int centres[3] = {int(rng() % 256), int(rng() % 256), int(rng() % 256)};
        const int spread = int(rng() % 60) + 1, classes = 2 + trial % 2;
        for (auto &x : v) {
            const int c = centres[rng() % classes] + int(rng() % spread) - spread / 2;
            x = uint8_t(c < 0 ? 0 : c > 255 ? 255 : c);
        }
        const uint8_t t0 = uint8_t(rng());
        ASSERT_EQ(bal_find_opt_threshold(v.data(), 1, uint32_t(v.size()), t0), direct_threshold(v, t0))
            << "trial " << trial;
    }
}

TEST(SegmentationDirect, FilterStepByStep) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 300; ++trial) {
        const int rows = 3 + int(rng() % 18), cols = 3 + int(rng() % 18);
        const uint32_t density = 30 + rng() % 60;  // percent finger
        Bytes mask(size_t(rows) * cols);
        for (auto &m : mask) m = rng() % 100 < density;
        const Bytes want = direct_filter(mask, rows, cols);
        ASSERT_EQ(bal_filter_segmented(mask.data(), rows, cols), BAL_OK);
        ASSERT_EQ(mask, want) << "trial " << trial << ", " << rows << " x " << cols;
    }
}

TEST(SegmentationDirect, MaskOfSyntheticPrints) {
    struct Case {
        int rows, cols, b, scale;
        halvo::test::Flow flow;
        double background, noise;
    };
    const Case cases[] = {
        {240, 216, 12, 1, halvo::test::Flow::Loop, 235, 6},     {216, 240, 12, 1, halvo::test::Flow::Whorl, 200, 20},
        {288, 180, 12, 1, halvo::test::Flow::Arch, 160, 12},    {120, 108, 6, 2, halvo::test::Flow::Loop, 235, 8},
        {108, 120, 6, 2, halvo::test::Flow::Parallel, 180, 25},
    };
    int finger = 0, background = 0;
    for (const Case &k : cases) {
        halvo::test::PrintParams p;
        p.rows = k.rows;
        p.cols = k.cols;
        p.flow = k.flow;
        p.wavelength = k.scale == 1 ? 9 : 5;
        p.background = k.background;
        p.noise_sigma = k.noise;
        p.mask_cx = k.cols * 0.4;  // off centre, so that the finger meets one border
        p.mask_rx = k.cols * 0.45;
        const halvo::test::SyntheticPrint print = halvo::test::synthetic_print(p);
        const int br = k.rows / k.b, bc = k.cols / k.b;
        const Bytes want = direct_segment(print.pixels, k.rows, k.cols, br, bc, k.b, k.scale);
        Bytes got(want.size(), 7);
        ASSERT_EQ(bal_segment_image_scale(print.pixels.data(), k.rows, k.cols, br, bc, k.b, got.data(), k.scale),
                  BAL_OK);
        EXPECT_EQ(got, want) << k.rows << " x " << k.cols << " scale " << k.scale;
        for (uint8_t m : want) (m ? finger : background)++;
    }
    // Both classes occur: the comparison is not between two empty or two full masks.
    EXPECT_GT(finger, 200);
    EXPECT_GT(background, 100);
}

// Blocks of one grey each, darker to the left: the mask is a band whose right edge lies where
// the block means cross the threshold, so a block whose mean equals the threshold (or whose
// energy equals its threshold) moves the whole edge. Many ramps put the threshold on a block
// mean somewhere.
TEST(SegmentationDirect, RampsPutBlocksOnTheThresholds) {
    for (int scale = 1; scale <= 2; ++scale) {
        const int b = 12 / scale, br = 8, bc = 24, rows = br * b, cols = bc * b;
        for (int start = 40; start < 120; start += 7) {
            for (int slope = 1; slope <= 4; ++slope) {
                Bytes image(size_t(rows) * cols);
                for (int y = 0; y < rows; ++y)
                    for (int x = 0; x < cols; ++x) {
                        // A little texture in every other block row gives the energies a spread.
                        const int texture = (y / b) % 2 ? ((x + y) % 3) * slope : 0;
                        image[size_t(y) * cols + x] = uint8_t(start + slope * (x / b) * 5 + texture);
                    }
                const Bytes want = direct_segment(image, rows, cols, br, bc, b, scale);
                Bytes got(want.size());
                ASSERT_EQ(bal_segment_image_scale(image.data(), rows, cols, br, bc, b, got.data(), scale), BAL_OK);
                ASSERT_EQ(got, want) << "scale " << scale << " start " << start << " slope " << slope;
            }
        }
    }
}
