#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "../detail/gradient_magnitude.h"
#include "bal_crop_pad.h"
#include "bal_image.h"
#include "bal_segmentation.h"
#include "halvo_synthetic.h"
#include "halvo_test_alloc.h"
#include "halvo_test_data.h"
#include "lib_memory.h"
#include "pb_roots.h"

using halvo::test::AllocHook;
using halvo::test::for_each_allocation_failure;

namespace {

using Bytes = std::vector<uint8_t>;

// A grid of block rows given as strings, '#' for finger.
Bytes grid(const std::vector<std::string> &rows) {
    Bytes g;
    for (const auto &r : rows)
        for (char c : r) g.push_back(c == '#' ? 1 : 0);
    return g;
}

Bytes filled_rect(uint32_t rows, uint32_t cols, uint32_t r0, uint32_t c0, uint32_t h, uint32_t w, Bytes g = {}) {
    if (g.empty()) g.assign(size_t(rows) * cols, 0);
    for (uint32_t r = r0; r < r0 + h; ++r)
        for (uint32_t c = c0; c < c0 + w; ++c) g[size_t(r) * cols + c] = 1;
    return g;
}

}  // namespace

TEST(Segmentation, GradientMagnitudeTableIsTheRoot) {
    for (uint32_t x = 0; x <= halvo::detail::kMaxSquaredGradient; ++x)
        ASSERT_EQ(halvo::detail::kGradientMagnitude[x], pb_sqrt_16(x)) << x;
}

// Worked through by hand: from 128 on bytes all 50 the threshold moves 65, 53, 50 and stops;
// on half 20, half 200 it goes straight to (200 + 4 x 20) / 5 = 56; from 64 on bytes all 200
// it climbs 91, 112, ..., 187, 189 (the last step is 2, not more); on zeros 12, 2, 0.
TEST(Segmentation, FindOptThreshold) {
    const Bytes fifty(12, 50), zeros(12, 0), two_hundred(12, 200);
    Bytes halves(12, 20);
    std::fill(halves.begin() + 6, halves.end(), 200);
    EXPECT_EQ(bal_find_opt_threshold(fifty.data(), 3, 4, 128), 50);
    EXPECT_EQ(bal_find_opt_threshold(halves.data(), 3, 4, 128), 56);
    EXPECT_EQ(bal_find_opt_threshold(two_hundred.data(), 3, 4, 64), 189);
    EXPECT_EQ(bal_find_opt_threshold(zeros.data(), 3, 4, 64), 0);
}

// Regions of 12 (3 x 4) and 10 (2 x 5) blocks: only the larger stays. The opening keeps a
// 3 x 4 rectangle whole and the majority smoothing then takes its four corners (4 of 9).
TEST(Segmentation, FilterKeepsTheLargestRegion) {
    Bytes mask = filled_rect(16, 16, 9, 8, 2, 5, filled_rect(16, 16, 2, 2, 3, 4));
    ASSERT_EQ(bal_filter_segmented(mask.data(), 16, 16), BAL_OK);
    Bytes want = filled_rect(16, 16, 2, 2, 3, 4);
    for (uint32_t r : {2u, 4u})
        for (uint32_t c : {2u, 5u}) want[r * 16 + c] = 0;
    EXPECT_EQ(mask, want);

    // Two regions of 12: the one whose first block comes first in row-major order stays.
    Bytes tie = filled_rect(16, 16, 6, 1, 3, 4, filled_rect(16, 16, 2, 9, 3, 4));
    ASSERT_EQ(bal_filter_segmented(tie.data(), 16, 16), BAL_OK);
    EXPECT_EQ(tie[3 * 16 + 10], 1);
    EXPECT_EQ(tie[7 * 16 + 2], 0);
}

// A hole enclosed by the finger is filled, and so is a bay that reaches one side only; a bay
// that reaches the top and the left side stays background.
TEST(Segmentation, FilterFillsHolesAndKeepsBays) {
    const Bytes mask0 = grid({
        "....####....####",  //
        "....####....####",  //
        "....####....####",  //
        "....####....####",  //
        "################",  //
        "################",  //
        "################",  //
        "######..########",  //
        "######..########",  //
        "################",  //
        "################",  //
        "################",  //
    });
    Bytes mask = mask0;
    ASSERT_EQ(bal_filter_segmented(mask.data(), 12, 16), BAL_OK);
    for (uint32_t r = 7; r <= 8; ++r)
        for (uint32_t c = 6; c <= 7; ++c) EXPECT_EQ(mask[r * 16 + c], 1) << "hole " << r << "," << c;
    for (uint32_t r = 0; r <= 3; ++r)
        for (uint32_t c = 8; c <= 11; ++c) EXPECT_EQ(mask[r * 16 + c], 1) << "one-sided bay " << r << "," << c;
    for (uint32_t r = 0; r <= 2; ++r)
        for (uint32_t c = 0; c <= 2; ++c) EXPECT_EQ(mask[r * 16 + c], 0) << "corner bay " << r << "," << c;
}

// Border clean-up before the largest region is chosen. Region B (a 3 x 4 square, a stem of 3
// and a line of 9 along the top row, 24 blocks) is larger than region A (a 4 x 4 square); but
// the top-row line is weak border: the corner goes (1 of its 3 neighbours set), then each line
// block in turn (at most 2 of its 5 neighbours), leaving B 15 blocks, and A stays.
TEST(Segmentation, FilterClearsWeakBorderBlocksFirst) {
    Bytes mask = filled_rect(12, 20, 4, 12, 4, 4, filled_rect(12, 20, 4, 2, 3, 4));
    mask = filled_rect(12, 20, 0, 0, 1, 9, filled_rect(12, 20, 1, 3, 3, 1, mask));
    ASSERT_EQ(bal_filter_segmented(mask.data(), 12, 20), BAL_OK);
    Bytes want = filled_rect(12, 20, 4, 12, 4, 4);
    for (uint32_t r : {4u, 7u})
        for (uint32_t c : {12u, 15u}) want[r * 20 + c] = 0;
    EXPECT_EQ(mask, want);
}

TEST(Segmentation, Centre) {
    uint32_t r = 0, c = 0;
    const Bytes none(12, 0);
    bal_segmentation_center(none.data(), 3, 4, 12, 37, 49, &r, &c);
    EXPECT_EQ(r, 18u);
    EXPECT_EQ(c, 24u);
    // Blocks (0, 1) and (2, 3): mean index (1, 2); 6 + 12 x 2 / 2 = 18, 6 + 12 x 4 / 2 = 30.
    Bytes two(12, 0);
    two[1] = two[11] = 1;
    bal_segmentation_center(two.data(), 3, 4, 12, 36, 48, &r, &c);
    EXPECT_EQ(r, 18u);
    EXPECT_EQ(c, 30u);
    // Three blocks in row 0: multiplication before division, 6 + 12 x 3 / 3 = 18, not 6 + 12 x 1.
    Bytes row(12, 0);
    row[0] = row[1] = row[2] = 1;
    bal_segmentation_center(row.data(), 3, 4, 12, 36, 48, &r, &c);
    EXPECT_EQ(r, 6u);
    EXPECT_EQ(c, 18u);
}

TEST(Segmentation, AtEdge) {
    const Bytes m = grid({
        "####",  //
        "##.#",  //
        "####",  //
        "####",  //
    });
    struct Case {
        uint32_t r, c, flags;
        int32_t want;
    };
    const Case cases[] = {
        {2, 1, 2, 0},  // inner finger block, all neighbours set
        {1, 1, 2, 1},  // finger block beside the hole
        {2, 2, 2, 1},  // below the hole
        {0, 1, 2, 1},  // grid border
        {2, 1, 4, 0},  // finger block, background test
        {1, 2, 4, 1},  // the hole touches the finger
        {1, 2, 2, 0},  // background block, finger test only
        {1, 2, 6, 1},  // background block, both: as the background test
        {2, 1, 0, 0},  // no flag
        {9, 9, 6, 0},  // outside the grid
    };
    for (const Case &c : cases)
        EXPECT_EQ(bal_segmentation_at_edge(m.data(), 4, 4, c.r, c.c, c.flags), c.want) << c.r << "," << c.c;
}

TEST(Segmentation, ApplyAndGetMask) {
    // 2 x 2 blocks of 3 pixels with a row stride of 8; the bytes past each row are not touched.
    Bytes src(6 * 8), dst(6 * 8, 7);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i);
    const Bytes mask = {1, 0, 0, 2};
    bal_segment_apply(mask.data(), 2, 2, 3, src.data(), nullptr, 8, dst.data());
    for (uint32_t y = 0; y < 6; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
            const bool keep = x < 6 && mask[(y / 3) * 2 + x / 3];
            const uint8_t want = x >= 6 ? 7 : (keep ? src[y * 8 + x] : 255);
            EXPECT_EQ(dst[y * 8 + x], want) << y << "," << x;
        }
    Bytes out(4, 9);
    const Bytes values = {3, 0, 3, 255};
    EXPECT_EQ(bal_get_mask(values.data(), 2, 2, 3, out.data()), out.data());
    EXPECT_EQ(out, (Bytes{0, 1, 0, 1}));
}

// Bright margins (250) around a darker finger area (100): bright columns 0..39 and 120..159,
// bright rows 0..29 and 170..199. Edges 39, 120, 29, 170 widened by 16 and kept inside.
TEST(Segmentation, CropArea) {
    const int32_t rows = 200, cols = 160;
    Bytes img(size_t(rows) * cols, 100);
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < cols; ++x)
            if (x < 40 || x >= 120 || y < 30 || y >= 170) img[size_t(y) * cols + x] = 250;
    int32_t r = -1, c = -1, ro = -1, co = -1;
    bal_get_crop_area(img.data(), rows, cols, &r, &c, &ro, &co);
    EXPECT_EQ(ro, 13);
    EXPECT_EQ(r, 186 - 13 + 1);
    EXPECT_EQ(co, 23);
    EXPECT_EQ(c, 136 - 23 + 1);

    // No bright line: the whole image.
    const Bytes dark(size_t(rows) * cols, 100);
    bal_get_crop_area(dark.data(), rows, cols, &r, &c, &ro, &co);
    EXPECT_EQ(ro, 0);
    EXPECT_EQ(co, 0);
    EXPECT_EQ(r, rows);
    EXPECT_EQ(c, cols);
}

// A finger whose edge is grey 90 everywhere: every background pixel becomes 90, the finger is
// unchanged, in place as out of place. With edge levels from 60 to 120 the background stays
// within them.
TEST(Segmentation, MaskImage) {
    const uint32_t rows = 40, cols = 52;
    Bytes src(rows * cols, 255), pmask(rows * cols, 0);
    for (uint32_t y = 10; y < 30; ++y)
        for (uint32_t x = 12; x < 40; ++x) {
            pmask[y * cols + x] = 1;
            const bool edge = y == 10 || y == 29 || x == 12 || x == 39;
            src[y * cols + x] = edge ? 90 : uint8_t(20 + (x * 7 + y * 3) % 100);
        }
    Bytes out(src.size(), 1);
    bal_mask_image(src.data(), rows, cols, pmask.data(), out.data());
    for (size_t i = 0; i < src.size(); ++i) EXPECT_EQ(out[i], pmask[i] ? src[i] : 90) << i;
    Bytes same = src;
    bal_mask_image(same.data(), rows, cols, pmask.data(), same.data());
    EXPECT_EQ(same, out);

    Bytes ramp = src;
    for (uint32_t y = 10; y < 30; ++y)
        for (uint32_t x = 12; x < 40; ++x)
            if (y == 10 || y == 29 || x == 12 || x == 39) ramp[y * cols + x] = uint8_t(60 + (x - 12) * 60 / 27);
    bal_mask_image(ramp.data(), rows, cols, pmask.data(), out.data());
    for (size_t i = 0; i < src.size(); ++i) {
        if (pmask[i]) continue;
        EXPECT_GE(out[i], 60) << i;
        EXPECT_LE(out[i], 120) << i;
    }
}

// A ridged disc of radius 60 on a flat light background: blocks well inside are finger,
// blocks well outside are not, at full resolution (blocks of 12, segmented at half size) and
// at half resolution (blocks of 6 on an image half the size).
TEST(Segmentation, SegmentsARidgedDisc) {
    struct Mode {
        uint32_t b, size;
        int32_t scale;
        double wavelength;
    };
    for (const Mode m : {Mode{12, 240, 1, 9}, Mode{6, 120, 2, 4.5}}) {
        halvo::test::WaveParams p;
        p.theta = 0.7;
        p.wavelength = m.wavelength;
        const Bytes wave = plane_wave(int(m.size), int(m.size), p);
        const double centre = m.size / 2.0, radius = m.size / 4.0;
        Bytes img(wave.size(), 230);
        for (uint32_t y = 0; y < m.size; ++y)
            for (uint32_t x = 0; x < m.size; ++x)
                if (std::hypot(y + 0.5 - centre, x + 0.5 - centre) < radius) img[y * m.size + x] = wave[y * m.size + x];
        const uint32_t n = m.size / m.b;
        Bytes mask(n * n, 77);
        ASSERT_EQ(bal_segment_image_scale(img.data(), m.size, m.size, n, n, m.b, mask.data(), m.scale), BAL_OK);
        for (uint32_t r = 0; r < n; ++r)
            for (uint32_t c = 0; c < n; ++c) {
                const double d = std::hypot((r + 0.5) * m.b - centre, (c + 0.5) * m.b - centre);
                SCOPED_TRACE(testing::Message() << "b " << m.b << " block " << r << "," << c);
                if (d < radius - 1.5 * m.b) {
                    EXPECT_EQ(mask[r * n + c], 1);
                }
                if (d > radius + 1.5 * m.b) {
                    EXPECT_EQ(mask[r * n + c], 0);
                }
            }
        // The plain form is the full-resolution one.
        if (m.scale == 1) {
            Bytes plain(n * n);
            ASSERT_EQ(bal_segment_image(img.data(), m.size, m.size, n, n, m.b, plain.data()), BAL_OK);
            EXPECT_EQ(plain, mask);
        }
    }
}

TEST(Segmentation, RefusesAnImageThatIsNotTheGrid) {
    const Bytes img(48 * 60, 128);
    Bytes mask(20, 77);
    EXPECT_EQ(bal_segment_image_scale(img.data(), 48, 60, 4, 4, 12, mask.data(), 1), BAL_OUT_OF_RANGE);
    EXPECT_EQ(bal_segment_image_scale(img.data(), 47, 60, 4, 5, 12, mask.data(), 1), BAL_OUT_OF_RANGE);
    EXPECT_EQ(bal_segment_image_scale(img.data(), 48, 60, 48, 60, 1, mask.data(), 1), BAL_OUT_OF_RANGE);
    EXPECT_EQ(mask, Bytes(20, 77));
}

// An odd block edge at full resolution leaves (BR / 2) rows of the half-size image over, which
// are spread over the block rows; the mask is still made and the whole image read.
TEST(Segmentation, OddBlockEdge) {
    halvo::test::WaveParams p;
    p.wavelength = 8;
    const Bytes img = plane_wave(99, 110, p);
    Bytes mask(9 * 10, 77);
    ASSERT_EQ(bal_segment_image_scale(img.data(), 99, 110, 9, 10, 11, mask.data(), 1), BAL_OK);
    for (uint8_t v : mask) EXPECT_LE(v, 1);
}

TEST(Segmentation, NoMemory) {
    halvo::test::WaveParams p;
    const Bytes img = filled_rect(120, 120, 20, 20, 80, 80);
    Bytes wave = plane_wave(120, 120, p);
    for (size_t i = 0; i < wave.size(); ++i)
        if (!img[i]) wave[i] = 230;
    Bytes good(100);
    ASSERT_EQ(bal_segment_image_scale(wave.data(), 120, 120, 10, 10, 12, good.data(), 1), BAL_OK);
    for_each_allocation_failure([&](AllocHook &hook) {
        Bytes mask(100);
        const int32_t rc = bal_segment_image_scale(wave.data(), 120, 120, 10, 10, 12, mask.data(), 1);
        if (hook.failures()) {
            EXPECT_EQ(rc, BAL_NO_MEMORY);
        } else {
            EXPECT_EQ(rc, BAL_OK);
            EXPECT_EQ(mask, good);
        }
    });
    // The tools without a result leave their outputs untouched.
    for_each_allocation_failure([&](AllocHook &hook) {
        Bytes out(wave.size(), 3);
        bal_mask_image(wave.data(), 120, 120, img.data(), out.data());
        int32_t r = -1, c = -1, ro = -1, co = -1;
        bal_get_crop_area(wave.data(), 120, 120, &r, &c, &ro, &co);
        if (hook.failures()) {
            EXPECT_TRUE(out == Bytes(wave.size(), 3) || r == -1);
        }
    });
}

namespace {

// Independent reference for the real prints, from the raw grey levels only. Per block of 12:
// the grey standard deviation s, against p90, the 90th percentile of s over the print (the
// contrast of its ridges). A block with s >= p90 / 2 is clearly ridged; plain background is a
// block with s <= 0.15 p90 (sensor noise only) that reaches the image border through such
// blocks (so smudged areas inside the finger do not count). Blocks next to the other class
// are left out of both scores: the mask's outline is smoothed and may move by one block.
struct Agreement {
    int ridged = 0, ridged_in_mask = 0;
    int background = 0, background_in_mask = 0;
};

Agreement compare_with_reference(const uint8_t *img, uint32_t rows, uint32_t cols, const Bytes &mask) {
    const int br = int(rows / 12), bc = int(cols / 12);
    std::vector<double> sd(size_t(br) * bc);
    for (int r = 0; r < br; ++r)
        for (int c = 0; c < bc; ++c) {
            double s = 0, s2 = 0;
            for (int y = 0; y < 12; ++y)
                for (int x = 0; x < 12; ++x) {
                    const double v = img[size_t(r * 12 + y) * cols + c * 12 + x];
                    s += v;
                    s2 += v * v;
                }
            const double m = s / 144;
            sd[size_t(r) * bc + c] = std::sqrt(std::max(0.0, s2 / 144 - m * m));
        }
    std::vector<double> sorted = sd;
    std::sort(sorted.begin(), sorted.end());
    const double p90 = sorted[sorted.size() * 9 / 10];
    std::vector<int> cls(sd.size());  // 1 ridged, 2 flat, 3 plain background
    std::vector<int> queue;
    for (size_t k = 0; k < sd.size(); ++k) {
        cls[k] = sd[k] >= 0.5 * p90 ? 1 : (sd[k] <= 0.15 * p90 ? 2 : 0);
        const int r = int(k) / bc, c = int(k) % bc;
        if (cls[k] == 2 && (r == 0 || c == 0 || r == br - 1 || c == bc - 1)) {
            cls[k] = 3;
            queue.push_back(int(k));
        }
    }
    const auto neighbours = [&](int k, auto &&fn) {
        const int r = k / bc, c = k % bc;
        for (int dr = -1; dr <= 1; ++dr)
            for (int dc = -1; dc <= 1; ++dc) {
                const int rr = r + dr, cc = c + dc;
                if ((dr || dc) && rr >= 0 && cc >= 0 && rr < br && cc < bc) fn(rr * bc + cc);
            }
    };
    for (size_t h = 0; h < queue.size(); ++h)
        neighbours(queue[h], [&](int j) {
            if (cls[size_t(j)] == 2) {
                cls[size_t(j)] = 3;
                queue.push_back(j);
            }
        });
    Agreement a;
    for (int k = 0; k < br * bc; ++k) {
        bool mixed = false;
        neighbours(k, [&](int j) { mixed |= cls[size_t(j)] != cls[size_t(k)]; });
        if (mixed) continue;
        if (cls[size_t(k)] == 1) {
            a.ridged++;
            a.ridged_in_mask += mask[size_t(k)] != 0;
        } else if (cls[size_t(k)] == 3) {
            a.background++;
            a.background_in_mask += mask[size_t(k)] != 0;
        }
    }
    return a;
}

}  // namespace

// Every dev print, cropped to whole blocks of 12 and segmented at full resolution. The mask
// must hold at least 90 % of every print's clearly ridged blocks (the clean-up may take weak
// blocks along the image border), and over each database leave out at least 90 % of the plain
// background, with at most one print in twenty that keeps more than a quarter of its own.
TEST(Segmentation, DevPrintsCoverTheFingerAndLeaveTheBackground) {
    if (halvo::test::fvc_dir().empty()) GTEST_SKIP() << "no FVC data";
    const char *databases[] = {"FVC2000_DB2_B", "FVC2002_DB1_B", "FVC2002_DB3_B", "FVC2002_DB4_B", "FVC2004_DB3_B"};
    for (const char *db : databases) {
        int prints = 0, leaky = 0;
        long background = 0, background_in_mask = 0;
        double worst_cover = 1;
        for (int finger = 101; finger <= 110; ++finger) {
            for (int impression = 1; impression <= 8; ++impression) {
                const std::string path = halvo::test::fvc_image_path(db, finger, impression);
                halvo::test::GreyImage g;
                if (path.empty() || !halvo::test::read_pgm(path, g)) continue;
                uint8_t *crop = nullptr;
                uint32_t cr = 0, cc = 0;
                int32_t ro = 0, co = 0;
                ASSERT_EQ(bal_crop_block_size(g.pixels.data(), uint32_t(g.rows), uint32_t(g.cols), 12, &crop, &cr, &cc,
                                              &ro, &co),
                          BAL_OK);
                Bytes mask(size_t(cr / 12) * (cc / 12));
                const int32_t rc = bal_segment_image_scale(crop, cr, cc, cr / 12, cc / 12, 12, mask.data(), 1);
                const Agreement a = compare_with_reference(crop, cr, cc, mask);
                lib_free(crop);
                ASSERT_EQ(rc, BAL_OK) << path;
                prints++;
                const double cover = a.ridged ? double(a.ridged_in_mask) / a.ridged : 1;
                worst_cover = std::min(worst_cover, cover);
                EXPECT_GE(cover, 0.9) << path;
                background += a.background;
                background_in_mask += a.background_in_mask;
                if (a.background && a.background_in_mask * 4 > a.background) leaky++;
            }
        }
        if (prints == 0) continue;
        const double leak = background ? double(background_in_mask) / double(background) : 0;
        RecordProperty(std::string(db) + "_worst_cover", std::to_string(worst_cover));
        RecordProperty(std::string(db) + "_background_in_mask", std::to_string(leak));
        EXPECT_LE(leak, 0.1) << db;
        EXPECT_LE(leaky * 20, prints) << db << ": " << leaky << " prints keep more than a quarter of their background";
    }
}
