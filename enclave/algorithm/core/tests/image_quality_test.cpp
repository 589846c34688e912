#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bal_image.h"
#include "bal_quality.h"
#include "halvo_synthetic.h"
#include "halvo_test_alloc.h"
#include "halvo_test_data.h"
#include "image_fixtures.h"
#include "pb_image_operations.h"
#include "pb_image_quality.h"

using halvo::test::AllocHook;
using halvo::test::for_each_allocation_failure;
using halvo::test::Image;
using halvo::test::Pixels;

namespace {

using QualityFn = pb_rc (*)(pb_session *, pb_image *, pb_quality **);
using StableFn = pb_rc (*)(pb_session *, pb_image *, pb_image *, int32_t *);

// A finger-sized disc of ridges on a light background.
Pixels finger(int rows, int cols) {
    halvo::test::WaveParams p;
    p.theta = 1.1;
    p.noise_sigma = 8;
    Pixels px = halvo::test::plane_wave(rows, cols, p);
    const double r0 = rows / 2.0, c0 = cols / 2.0, radius = 0.4 * std::min(rows, cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            if (std::hypot(r - r0, c - c0) > radius) px[size_t(r) * cols + c] = 235;
    return px;
}

struct Record {
    int quality = -1, area = -1, condition = -1;
    bool operator==(const Record &o) const {
        return quality == o.quality && area == o.area && condition == o.condition;
    }
};
std::ostream &operator<<(std::ostream &os, const Record &r) {
    return os << "{" << r.quality << ", " << r.area << ", " << r.condition << "}";
}
Record record_of(const pb_quality *q) {
    return {pb_quality_get_image_quality(q), pb_quality_get_area(q), pb_quality_get_condition(q)};
}

// What the kernel makes of the image seen at h dpi, with the area worked out from its pixel
// count here: 388 square pixels per square millimetre at 500 dpi, as 4 x 97.
Record expected_at(pb_image *image, uint32_t h, bool half) {
    Image scaled(h == pb_image_get_vertical_resolution(image) ? pb_image_retain(image)
                                                              : pb_image_scale_res(image, uint16_t(h), uint16_t(h)));
    uint8_t q = 0, c = 0;
    uint32_t n = 0;
    EXPECT_EQ(bal_image_quality_scale(pb_image_get_pixels(scaled.get()), pb_image_get_rows(scaled.get()),
                                      pb_image_get_cols(scaled.get()), &q, &n, &c, half ? 2 : 1),
              BAL_OK);
    n = std::min(n, pb_image_get_nbr_of_pixels(scaled.get()));
    const uint32_t area = half ? uint32_t((uint64_t(n) * (62500 / h)) % (1u << 30)) / 97 / h
                               : uint32_t(uint64_t(n) * (250000 / h)) / 4 / 97 / h;
    return {q, int(uint16_t(area)), c};
}

Image grey_image(const halvo::test::GreyImage &g, uint16_t dpi) {
    return Image(pb_image_create(uint16_t(g.rows), uint16_t(g.cols), dpi, dpi, g.pixels.data(), 0));
}

bool load(const char *db, int finger_id, int impression, halvo::test::GreyImage &g) {
    const std::string path = halvo::test::fvc_image_path(db, finger_id, impression);
    return !path.empty() && halvo::test::read_pgm(path, g);
}

}  // namespace

// The kernel sees the image at its own resolution when that is within the tolerance of the
// native one, halved or doubled when that lands within it, else rescaled to the native one.
TEST(ImageQuality, WorkingResolution) {
    const Pixels pixels = finger(220, 200);
    const struct {
        QualityFn fn;
        bool half;
        uint16_t dpi;
        uint32_t seen_at;
    } cases[] = {
        {pb_compute_quality_500, false, 500, 500},  {pb_compute_quality_500, false, 508, 508},
        {pb_compute_quality_500, false, 492, 492},  {pb_compute_quality_500, false, 509, 500},
        {pb_compute_quality_500, false, 1000, 500}, {pb_compute_quality_500, false, 1016, 508},
        {pb_compute_quality_500, false, 250, 500},  {pb_compute_quality_500, false, 246, 492},
        {pb_compute_quality_500, false, 700, 500},  {pb_compute_quality_250, true, 250, 250},
        {pb_compute_quality_250, true, 254, 254},   {pb_compute_quality_250, true, 260, 250},
        {pb_compute_quality_250, true, 500, 250},   {pb_compute_quality_250, true, 508, 254},
        {pb_compute_quality_250, true, 125, 250},   {pb_compute_quality_250, true, 400, 250},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.half ? "250: " : "500: ") << c.dpi << " dpi");
        Image image(pb_image_create(220, 200, c.dpi, c.dpi, pixels.data(), 0));
        const Record expected = expected_at(image.get(), c.seen_at, c.half);
        ASSERT_GT(expected.quality, 0);
        pb_quality *q = nullptr;
        ASSERT_EQ(c.fn(nullptr, image.get(), &q), PB_RC_OK);
        EXPECT_EQ(record_of(q), expected);
        EXPECT_EQ(pb_image_get_quality_values(image.get()), q);
        EXPECT_EQ(q->refcount, 2);  // the caller's and the image's
        EXPECT_EQ(pb_image_get_rows(image.get()), 220);
        pb_quality_delete(q);
    }
}

// An empty sensor has no finger: quality, area and condition 0, attached as for a finger.
TEST(ImageQuality, BlankFrames) {
    const Pixels white(160 * 160, 255), grey(160 * 160, 131);
    const Pixels noise = halvo::test::uniform_noise(160, 160, 5, 126, 130);
    for (const Pixels *frame : {&white, &grey, &noise}) {
        for (QualityFn fn : {pb_compute_quality_500, pb_compute_quality_250}) {
            for (uint16_t dpi : {500, 250}) {
                Image image(pb_image_create(160, 160, dpi, dpi, frame->data(), 0));
                pb_quality *q = nullptr;
                ASSERT_EQ(fn(nullptr, image.get(), &q), PB_RC_OK);
                EXPECT_EQ(record_of(q), (Record{0, 0, 0}));
                EXPECT_EQ(pb_image_get_quality_values(image.get()), q);
                pb_quality_delete(q);
            }
        }
    }
    // Smaller than a block, and empty.
    for (uint16_t rows : {0, 5}) {
        Image tiny(pb_image_create(rows, 5, 700, 700, nullptr, 0));
        pb_quality *q = nullptr;
        ASSERT_EQ(pb_compute_quality_500(nullptr, tiny.get(), &q), PB_RC_OK);
        EXPECT_EQ(record_of(q), (Record{0, 0, 0}));
        pb_quality_delete(q);
    }
}

// Dev prints at their own resolution and at half of it: every print scores, its area lies
// inside the frame, and the two resolutions measure about the same finger area (the finger
// is the same; only the block grid along its outline differs).
TEST(ImageQuality, DevPrintsAt500And250) {
    if (halvo::test::fvc_dir().empty()) GTEST_SKIP() << "no FVC data";
    const struct {
        const char *db;
        uint16_t dpi;
    } databases[] = {{"FVC2000_DB2_B", 500},
                     {"FVC2002_DB1_B", 500},
                     {"FVC2002_DB3_B", 500},
                     {"FVC2002_DB4_B", 500},
                     {"FVC2004_DB3_B", 512}};
    int seen = 0;
    for (const auto &d : databases) {
        for (int id = 101; id <= 110; id += 3) {
            halvo::test::GreyImage g;
            if (!load(d.db, id, 1, g)) continue;
            ++seen;
            SCOPED_TRACE(testing::Message() << d.db << " " << id);
            Image full = grey_image(g, d.dpi);
            pb_quality *q500 = nullptr, *q250 = nullptr;
            ASSERT_EQ(pb_compute_quality_500(nullptr, full.get(), &q500), PB_RC_OK);
            Image half(pb_image_scale_res(full.get(), d.dpi / 2, d.dpi / 2));
            ASSERT_EQ(pb_compute_quality_250(nullptr, half.get(), &q250), PB_RC_OK);
            const Record a = record_of(q500), b = record_of(q250);
            pb_quality_delete(q500);
            pb_quality_delete(q250);
            const double frame_mm2 = g.rows * g.cols * (25.4 / d.dpi) * (25.4 / d.dpi);
            for (const Record &r : {a, b}) {
                EXPECT_GE(r.quality, 1) << r;
                EXPECT_LE(r.quality, 100) << r;
                EXPECT_GT(r.area, frame_mm2 / 10) << r;
                EXPECT_LE(r.area, frame_mm2 * 1.01) << r;
                EXPECT_LE(r.condition, 100) << r;
            }
            EXPECT_NEAR(double(b.area) / a.area, 1.0, 0.2) << a << " " << b;
        }
    }
    if (seen == 0) GTEST_SKIP() << "no dev prints";
}

// A second computation replaces the attached record; the caller holds both.
TEST(ImageQuality, TwiceLeavesTheSecondAttached) {
    const Pixels pixels = finger(160, 160);
    Image image(pb_image_create(160, 160, 500, 500, pixels.data(), 0));
    pb_quality *first = nullptr, *second = nullptr;
    ASSERT_EQ(pb_compute_quality_500(nullptr, image.get(), &first), PB_RC_OK);
    ASSERT_EQ(pb_compute_quality_250(nullptr, image.get(), &second), PB_RC_OK);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->refcount, 1);
    EXPECT_EQ(second->refcount, 2);
    EXPECT_EQ(pb_image_get_quality_values(image.get()), second);
    pb_quality_delete(first);
    pb_quality_delete(second);
    // Without an out argument the image holds the only reference.
    ASSERT_EQ(pb_compute_quality_500(nullptr, image.get(), nullptr), PB_RC_OK);
    EXPECT_EQ(pb_image_get_quality_values(image.get())->refcount, 1);
}

TEST(ImageQuality, Refusals) {
    const Pixels pixels = finger(100, 100);
    const struct {
        uint16_t vertical, horizontal;
        bool release;
        pb_rc expected;
    } cases[] = {
        {500, 508, false, PB_RC_FAILED},
        {0, 0, false, PB_RC_FAILED},
        {250, 500, false, PB_RC_FAILED},
        {500, 500, true, PB_RC_BAD_ARGUMENT},
    };
    for (const auto &c : cases) {
        for (QualityFn fn : {pb_compute_quality_500, pb_compute_quality_250}) {
            Image image(pb_image_create(100, 100, c.vertical, c.horizontal, pixels.data(), 0));
            if (c.release) {
                pb_image_mr_weak(image.get());
                ASSERT_EQ(pb_image_mr_release(image.get(), nullptr), 1);
            }
            pb_quality *q = reinterpret_cast<pb_quality *>(1);
            EXPECT_EQ(fn(nullptr, image.get(), &q), c.expected);
            EXPECT_EQ(q, reinterpret_cast<pb_quality *>(1));
            EXPECT_EQ(pb_image_get_quality_values(image.get()), nullptr);
        }
    }
    EXPECT_EQ(pb_compute_quality_500(nullptr, nullptr, nullptr), PB_RC_BAD_ARGUMENT);
}

// Without memory nothing is attached and the out argument keeps its value (or receives the
// null of the record that could not be made), except where the kernel reads a failed
// presence test as "no finger" (a blank record) or the resampler does without its tables (the
// same record). The rescaled cases reduce
// by at most two, where the resampler needs no halving (without memory for one it resamples
// from the larger image: another image, so another record).
TEST(ImageQuality, NoMemory) {
    const Pixels pixels = finger(120, 132);
    const struct {
        QualityFn fn;
        uint16_t dpi;
    } cases[] = {{pb_compute_quality_500, 500}, {pb_compute_quality_500, 700}, {pb_compute_quality_250, 500}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dpi);
        const QualityFn fn = c.fn;
        Image image(pb_image_create(120, 132, c.dpi, c.dpi, pixels.data(), 0));
        {
            pb_quality *good = nullptr;
            ASSERT_EQ(fn(nullptr, image.get(), &good), PB_RC_OK);
            const Record expected = record_of(good);
            pb_quality_delete(good);
            pb_image_set_quality_values(image.get(), nullptr);
            for_each_allocation_failure([&](AllocHook &hook) {
                pb_quality *q = reinterpret_cast<pb_quality *>(1);
                const pb_rc rc = fn(nullptr, image.get(), &q);
                pb_quality *attached = pb_image_get_quality_values(image.get());
                if (!hook.failures()) {
                    ASSERT_EQ(rc, PB_RC_OK);
                    EXPECT_EQ(record_of(q), expected);
                } else if (rc == PB_RC_OK) {
                    const Record r = record_of(q);
                    EXPECT_TRUE(r == expected || r == (Record{0, 0, 0})) << r;
                } else {
                    EXPECT_EQ(rc, PB_RC_NO_MEMORY);
                    EXPECT_TRUE(q == nullptr || q == reinterpret_cast<pb_quality *>(1));
                    EXPECT_EQ(attached, nullptr);
                    return;
                }
                EXPECT_EQ(attached, q);
                pb_quality_delete(q);
                pb_image_set_quality_values(image.get(), nullptr);
            });
        }
    }
}

// A frame is stable against itself and not against a different finger; frames of different
// sizes cannot be compared.
TEST(FingerStability, SameFrameDifferentFingerDifferentSize) {
    halvo::test::GreyImage a, b;
    Pixels pa = finger(160, 160), pb = finger(160, 160);
    for (size_t i = 0; i < pb.size(); ++i) pb[i] = pa[(i + 160 * 4 + 4) % pa.size()];  // moved by 4 rows and columns
    a = {160, 160, pa};
    b = {160, 160, pb};
    if (!halvo::test::fvc_dir().empty()) {
        halvo::test::GreyImage fa, fb;
        if (load("FVC2002_DB1_B", 101, 1, fa) && load("FVC2002_DB1_B", 102, 1, fb)) a = fa, b = fb;
    }
    for (const auto &[fn, dpi] :
         {std::pair{StableFn(pb_finger_stable_500), 500}, std::pair{StableFn(pb_finger_stable_250), 250}}) {
        SCOPED_TRACE(dpi);
        Image first = grey_image(a, uint16_t(dpi)), other = grey_image(b, uint16_t(dpi));
        Image copy(pb_image_copy(first.get()));
        int32_t stable = -1;
        EXPECT_EQ(fn(nullptr, first.get(), copy.get(), &stable), PB_RC_OK);
        EXPECT_EQ(stable, 1);
        stable = -1;
        EXPECT_EQ(fn(nullptr, first.get(), other.get(), &stable), PB_RC_OK);
        EXPECT_EQ(stable, 0);

        Image cropped(pb_image_crop(first.get(), uint16_t(a.rows - 1), uint16_t(a.cols), 0, 0));
        stable = -1;
        EXPECT_EQ(fn(nullptr, first.get(), cropped.get(), &stable), PB_RC_BAD_ARGUMENT);
        EXPECT_EQ(stable, 0);
        stable = -1;
        EXPECT_EQ(fn(nullptr, nullptr, first.get(), &stable), PB_RC_BAD_ARGUMENT);
        EXPECT_EQ(stable, 0);
        EXPECT_EQ(fn(nullptr, first.get(), first.get(), nullptr), PB_RC_BAD_ARGUMENT);
    }
}

// One-pixel stripes against the same stripes moved by a row: they differ everywhere at their
// own size, and not at all once halved. So the 250 dpi form compares a second frame of 241 to
// 259 dpi at its own size (not stable) and others halved (stable); the 500 dpi form always
// halves.
TEST(FingerStability, ScaleFollowsTheSecondFramesResolution) {
    Pixels stripes(64 * 64), moved(64 * 64);
    for (int r = 0; r < 64; ++r)
        for (int c = 0; c < 64; ++c) {
            stripes[r * 64 + c] = r % 2 ? 60 : 190;
            moved[r * 64 + c] = r % 2 ? 190 : 60;
        }
    const struct {
        StableFn fn;
        uint16_t second_dpi;
        int32_t stable;
    } cases[] = {
        {pb_finger_stable_250, 240, 1}, {pb_finger_stable_250, 241, 0}, {pb_finger_stable_250, 250, 0},
        {pb_finger_stable_250, 259, 0}, {pb_finger_stable_250, 260, 1}, {pb_finger_stable_500, 250, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.second_dpi);
        Image first(pb_image_create(64, 64, 500, 500, stripes.data(), 0));
        Image second(pb_image_create(64, 64, c.second_dpi, c.second_dpi, moved.data(), 0));
        int32_t stable = -1;
        EXPECT_EQ(c.fn(nullptr, first.get(), second.get(), &stable), PB_RC_OK);
        EXPECT_EQ(stable, c.stable);
    }
}
