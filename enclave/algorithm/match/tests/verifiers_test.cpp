#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "../detail/ehm_features.h"
#include "bal_normalize.h"
#include "embedded_extractor.h"
#include "halvo_spectral_prints.h"
#include "halvo_spectral_records.h"
#include "halvo_synthetic.h"
#include "halvo_test_alloc.h"
#include "halvo_test_bytes.h"
#include "lib_memory.h"
#include "pb_algorithm.h"
#include "pb_algorithm_variants.h"
#include "pb_alignment.h"
#include "pb_angles.h"
#include "pb_cheetah_verifier.h"
#include "pb_ehm_verifier.h"
#include "pb_finger.h"
#include "pb_fusion.h"
#include "pb_generic_template.h"
#include "pb_image.h"
#include "pb_neo_verifier.h"
#include "pb_session.h"
#include "pb_spectral_hr_match.h"
#include "pb_spectral_quick_match.h"
#include "pb_template.h"
#include "pb_template_convert.h"
#include "pb_vermodel.h"

namespace {

using halvo::detail::ehm_minutiae_match;
using halvo::test::Bytes;

// ---------------------------------------------------------------------------------------
// Fixtures.

struct Session {
    pb_session *s = pb_session_create();
    explicit Session(int32_t sensor_size = 6) {
        if (sensor_size) pb_session_set_int(s, "pb.algorithm.sensor_size", sensor_size);
    }
    ~Session() { pb_session_delete(s); }
};

struct Template {
    pb_template *t = nullptr;
    Template() = default;
    explicit Template(pb_template *templ) : t(templ) {}
    Template(int32_t type, const Bytes &b) : t(pb_template_create(type, b.data(), static_cast<uint32_t>(b.size()))) {}
    ~Template() { pb_template_delete(t); }
    Template(const Template &) = delete;
    Template &operator=(const Template &) = delete;
    Bytes bytes() const {
        const uint8_t *d = pb_template_get_data(t);
        return Bytes(d, d + pb_template_get_data_size(t));
    }
};

struct Scores {
    uint16_t *v = nullptr;
    uint8_t n = 0;
    pb_alignment *alignment = nullptr;
    ~Scores() {
        lib_free(v);
        pb_alignment_delete(alignment);
    }
    std::vector<uint16_t> vector() const { return std::vector<uint16_t>(v, v + n); }
};

using halvo::test::concat;
using halvo::test::obj;

// Image-dimension part: version 1, rows and columns little-endian, quality.
Bytes idim(uint16_t rows, uint16_t cols, int quality = -1) {
    Bytes b = {1, uint8_t(rows), uint8_t(rows >> 8), uint8_t(cols), uint8_t(cols >> 8)};
    if (quality >= 0) b.push_back(uint8_t(quality));
    return b;
}

// Wrapped fusion template E1 { 7F2E {}, parts } with hand-made parts.
Bytes wrapped_fusion(const Bytes &spectral_part, const Bytes &dimensions) {
    Bytes parts = obj(0x7F2E, obj(0x81, {}));
    if (!spectral_part.empty()) parts = concat({parts, obj(0xC1, spectral_part)});
    if (!dimensions.empty()) parts = concat({parts, obj(0xC3, dimensions)});
    return obj(0xE1, parts);
}

// A spectral part of H x W two-byte cells, optionally prefixed and followed by an
// extension of the given type and length (filled with the byte 7).
Bytes spectral_part(uint8_t h, uint8_t w, bool prefixed = false, uint8_t ext_type = 0, size_t ext_length = 0) {
    Bytes main = {0x13, 0xFE, h, 3, w};
    for (int i = 0; i < h * w; ++i) main.insert(main.end(), {uint8_t(20 + 7 * i), uint8_t(60 + (i % 9))});
    if (!prefixed) return main;
    Bytes part = {0, 0, uint8_t(main.size() >> 8), uint8_t(main.size())};
    part.insert(part.end(), main.begin(), main.end());
    if (ext_type) {
        part.insert(part.end(), {ext_type, uint8_t(ext_length >> 8), uint8_t(ext_length)});
        part.insert(part.end(), ext_length, 7);
    }
    return part;
}

// A synthetic loop print with minutiae (deterministic).
halvo::test::GreyImage synthetic_grey(int size, uint32_t seed) {
    halvo::test::PrintParams p;
    p.rows = p.cols = size;
    p.flow = halvo::test::Flow::Loop;
    p.wavelength = 9;
    p.noise_sigma = 5;
    p.mask_ry = p.mask_rx = size * 0.48;
    p.seed = seed;
    p.minutiae = halvo::test::scatter_minutiae(p, size * size / 1400, 20, 14, seed);
    halvo::test::SyntheticPrint print = halvo::test::synthetic_print(p);
    return {print.rows, print.cols, print.pixels};
}

// The extractor's template of a 160 x 160 image (type 74: the ehm algorithms' form).
pb_template *extract(pb_session *session, const Bytes &pixels, int32_t type = PB_TEMPLATE_TYPE_EHM_HR,
                     const pb_extractorI *extractor = &embedded_extractor) {
    pb_image *image = pb_image_create(160, 160, 500, 500, pixels.data(), 0);
    pb_template *t = nullptr;
    const pb_rc rc = extractor->extract_template(session, image, PB_FINGER_ANONYMOUS, type, &t);
    pb_image_delete(image);
    EXPECT_EQ(rc, PB_RC_OK);
    return t;
}

// The template's bytes with the quality byte of its image-dimension part replaced.
Bytes with_quality(const Bytes &fusion, uint8_t quality) {
    pb_fusion_part d;
    EXPECT_EQ(pb_fusion_to_parts(fusion.data(), uint32_t(fusion.size()), nullptr, nullptr, nullptr, &d), 0);
    EXPECT_GE(d.size, 6u);
    Bytes out = fusion;
    out[size_t(d.data - fusion.data()) + 5] = quality;
    return out;
}

// ---------------------------------------------------------------------------------------
// Cheetah.

TEST(CheetahVerifier, VerifyWeighsTheThreeScores) {
    const uint16_t v[3] = {10, 20, 30};
    uint16_t score = 1;
    EXPECT_EQ(pb_cheetah_verify_feature_scores(nullptr, nullptr, nullptr, v, 3, nullptr, &score), PB_RC_OK);
    EXPECT_EQ(score, 170);
    // Kept to 16 bits: 2 x 65535 + 3 + 3 = 131076 = 4 modulo 65536.
    const uint16_t big[3] = {65535, 1, 1};
    EXPECT_EQ(cheetah_verifier.verify_feature_scores(nullptr, nullptr, nullptr, big, 3, nullptr, &score), PB_RC_OK);
    EXPECT_EQ(score, 4);
    score = 7;
    EXPECT_EQ(pb_cheetah_verify_feature_scores(nullptr, nullptr, nullptr, v, 2, nullptr, &score), PB_RC_NOT_SUPPORTED);
    EXPECT_EQ(score, 0);
}

TEST(CheetahVerifier, SpectralRecordsGoToTheQuickMatchAsTheyAre) {
    using halvo::test::spectral_record;
    using halvo::test::uniform_cells;
    const Bytes ra = spectral_record(6, 5, uniform_cells(6, 5, 40, 90));
    Bytes cells_b = uniform_cells(6, 5, 40, 90);
    for (size_t i = 0; i < 10; i += 2) cells_b[i] = 100;  // five cells of another orientation
    const Bytes rb = spectral_record(6, 5, cells_b);
    Template a(PB_TEMPLATE_TYPE_SPECTRAL, ra), b(PB_TEMPLATE_TYPE_SPECTRAL, rb);
    int16_t quick[2];
    ASSERT_EQ(pb_spectral_quick_match(ra.data(), uint16_t(ra.size()), rb.data(), int32_t(rb.size()), quick), 0);

    Scores s;
    s.alignment = pb_alignment_create(1, 2, 3);  // released: this verifier makes none
    ASSERT_EQ(cheetah_verifier.extract_feature_scores(nullptr, a.t, b.t, &s.v, &s.n, &s.alignment), PB_RC_OK);
    EXPECT_EQ(s.alignment, nullptr);
    ASSERT_EQ(s.n, 3);
    EXPECT_EQ(s.v[0], uint16_t(quick[0]));
    EXPECT_EQ(s.v[1], uint16_t(quick[1]));
    EXPECT_EQ(s.v[0], 25) << "25 cells agree in orientation";
    EXPECT_EQ(s.v[2], 0);
}

TEST(CheetahVerifier, SizeAgreementNeedsRecordsOfOneLength) {
    // Prefixed 6 x 4 parts of 120 and 150 bytes (extensions that the records drop) give
    // records of one length; a 5 x 4 part gives a shorter record.
    const Bytes p120 = spectral_part(6, 4, true, 3, 120 - 57 - 3);
    const Bytes p150 = spectral_part(6, 4, true, 3, 150 - 57 - 3);
    const Bytes p5x4 = spectral_part(5, 4, true, 3, 150 - 49 - 3);
    ASSERT_EQ(p120.size(), 120u);
    ASSERT_EQ(p150.size(), 150u);
    ASSERT_EQ(p5x4.size(), 150u);
    Template a(PB_TEMPLATE_TYPE_EHM, wrapped_fusion(p120, idim(160, 160, 50)));
    Template b(PB_TEMPLATE_TYPE_EHM, wrapped_fusion(p150, idim(160, 160, 50)));
    Template c(PB_TEMPLATE_TYPE_EHM, wrapped_fusion(p5x4, idim(160, 160, 50)));
    Scores same, other;
    ASSERT_EQ(pb_cheetah_extract_feature_scores(nullptr, a.t, b.t, &same.v, &same.n, nullptr), PB_RC_OK);
    ASSERT_EQ(pb_cheetah_extract_feature_scores(nullptr, a.t, c.t, &other.v, &other.n, nullptr), PB_RC_OK);
    EXPECT_EQ(same.v[2], 270);
    EXPECT_EQ(other.v[2], 0);
    EXPECT_EQ(same.v[0], 24u) << "identical cells";
}

TEST(CheetahVerifier, RefusesTemplatesWithoutAUsableSpectralPart) {
    Template ok(PB_TEMPLATE_TYPE_EHM, wrapped_fusion(spectral_part(6, 4), idim(160, 160)));
    Template no_part(PB_TEMPLATE_TYPE_EHM, wrapped_fusion({}, idim(160, 160)));
    Template bad_part(PB_TEMPLATE_TYPE_EHM, wrapped_fusion(Bytes{0x13, 0, 6, 0, 4, 1, 2}, idim(160, 160)));
    Template malformed(PB_TEMPLATE_TYPE_EHM, Bytes{0xE1, 0x05, 0x01});
    const struct {
        pb_template *a, *b;
        pb_rc rc;
    } cases[] = {
        {ok.t, no_part.t, PB_RC_REFUSED},
        {bad_part.t, ok.t, PB_RC_REFUSED},
        {ok.t, malformed.t, PB_RC_REFUSED},
        {nullptr, ok.t, PB_RC_BAD_ARGUMENT},
    };
    for (const auto &c : cases) {
        Scores s;
        s.v = static_cast<uint16_t *>(lib_malloc(2));  // the verifier clears the output, not frees it
        uint16_t *given = s.v;
        EXPECT_EQ(pb_cheetah_extract_feature_scores(nullptr, c.a, c.b, &s.v, &s.n, nullptr), c.rc);
        EXPECT_EQ(s.v, nullptr);
        EXPECT_EQ(s.n, 0);
        lib_free(given);
    }
    halvo::test::for_each_allocation_failure([&](halvo::test::AllocHook &hook) {
        Scores s;
        const pb_rc rc = pb_cheetah_extract_feature_scores(nullptr, ok.t, ok.t, &s.v, &s.n, nullptr);
        EXPECT_EQ(rc, hook.failures() ? PB_RC_NO_MEMORY : PB_RC_OK);
        EXPECT_EQ(s.v == nullptr, hook.failures() > 0);
    });
}

// ---------------------------------------------------------------------------------------
// Image quality.

TEST(EhmImageQuality, ReadsTheImageDimensionPart) {
    const struct {
        Bytes dimensions;
        pb_rc rc;
        uint16_t width, height;
        uint8_t quality;
    } cases[] = {
        {idim(150, 170, 63), PB_RC_OK, 170, 150, 63},
        {idim(150, 170), PB_RC_OK, 170, 150, 0},  // five bytes: no quality byte
        {Bytes{2, 150, 0, 170, 0, 63}, PB_RC_MALFORMED, 0, 0, 0},
        {{}, PB_RC_MALFORMED, 0, 0, 0},
    };
    for (const auto &c : cases) {
        Template t(PB_TEMPLATE_TYPE_EHM, wrapped_fusion(spectral_part(6, 4), c.dimensions));
        uint16_t w = 1, h = 1;
        uint8_t q = 1;
        EXPECT_EQ(pb_ehm_get_image_quality(t.t, &w, &h, &q), c.rc);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_EQ(q, c.quality);
    }
    // A malformed template leaves the starting values.
    Template bad(PB_TEMPLATE_TYPE_EHM, Bytes{0x30, 0x00});
    uint16_t w = 1, h = 1;
    uint8_t q = 1;
    EXPECT_EQ(pb_ehm_get_image_quality(bad.t, &w, &h, &q), PB_RC_MALFORMED);
    EXPECT_EQ(w, 192);
    EXPECT_EQ(h, 192);
    EXPECT_EQ(q, 0);

    // A generic container is read through its type-67 entry.
    Template fusion(PB_TEMPLATE_TYPE_EHM, wrapped_fusion(spectral_part(6, 4), idim(90, 80, 41)));
    Template other(PB_TEMPLATE_TYPE_SPECTRAL_HR, Bytes{0x5B, 0xDB, 1, 2});
    Template merged(pb_template_merge(other.t, fusion.t));
    ASSERT_EQ(pb_template_get_type(merged.t), PB_TEMPLATE_TYPE_GENERIC);
    EXPECT_EQ(pb_ehm_get_image_quality(merged.t, &w, &h, &q), PB_RC_OK);
    EXPECT_EQ(w, 80);
    EXPECT_EQ(h, 90);
    EXPECT_EQ(q, 41);
}

// ---------------------------------------------------------------------------------------
// Ehm verifier, with the minutiae side scripted.

ehm_minutiae_match g_script;
int32_t g_script_rc = 0;

int32_t scripted_match(const uint8_t *, uint32_t, const uint8_t *, uint32_t, uint32_t, ehm_minutiae_match *m) {
    if (g_script_rc != 0) return g_script_rc;
    const uint16_t size = m->record[1];
    *m = g_script;
    if (size != 10) m->record[2] = 0;
    return 0;
}

// A minutiae answer: score, matched minutiae, alignment in card units, status 9.
void script(uint16_t score, uint16_t matched, uint8_t rotation = 0, int16_t dx = 0, int16_t dy = 0) {
    g_script = {};
    g_script.record[0] = score;
    g_script.record[1] = 10;
    g_script.record[2] = 9;
    g_script.record[3] = 77;
    g_script.record[4] = matched;
    for (int i = 5; i < 11; ++i) g_script.record[i] = uint16_t(i);
    g_script.rotation = rotation;
    g_script.dx = dx;
    g_script.dy = dy;
    g_script_rc = 0;
}

pb_rc ehm_scores(pb_session *session, pb_template *a, pb_template *b, Scores *s, bool hr = false) {
    return halvo::detail::ehm_extract_feature_scores(session, a, b, hr, scripted_match, &s->v, &s->n, &s->alignment);
}

class EhmScripted : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Session s;
        const halvo::test::GreyImage g = synthetic_grey(160, 3);
        templ_ = extract(s.s, g.pixels);
    }
    static void TearDownTestSuite() {
        pb_template_delete(templ_);
        templ_ = nullptr;
    }
    static pb_template *templ_;
};
pb_template *EhmScripted::templ_ = nullptr;

TEST_F(EhmScripted, VectorHoldsTheMinutiaeAndSpectralParts) {
    ASSERT_NE(templ_, nullptr);
    Session s(6);
    script(300, 12, 0, 0, 0);
    Scores v;
    ASSERT_EQ(ehm_scores(s.s, templ_, templ_, &v), PB_RC_OK);
    ASSERT_EQ(v.n, 30);
    EXPECT_EQ(v.v[0], 300);
    EXPECT_EQ(v.v[1], 77);
    EXPECT_EQ(v.v[2], 12);
    for (int i = 3; i < 9; ++i) EXPECT_EQ(v.v[i], i + 2);
    EXPECT_GT(v.v[9], 0) << "a template agrees with itself";
    // 12 mates on sensor size 6: scored at the minutiae alignment, which is the identity.
    EXPECT_EQ(v.v[26], 0);
    EXPECT_EQ(v.v[27], 0);
    uint8_t q = 0;
    ASSERT_EQ(pb_ehm_get_image_quality(templ_, nullptr, nullptr, &q), PB_RC_OK);
    EXPECT_EQ(v.v[28], 0);
    EXPECT_EQ(v.v[29], uint16_t(std::floor(std::sqrt((100.0 - q) * 64))));
    ASSERT_NE(v.alignment, nullptr);
    int16_t dx, dy;
    uint8_t rot;
    pb_alignment_get(v.alignment, &dx, &dy, &rot, 500);
    EXPECT_EQ(dx, 0);
    EXPECT_EQ(dy, 0);
    EXPECT_EQ(rot, 0);
}

// A template against itself, searched afresh: the spectral alignment is the identity,
// whatever the minutiae alignment.
TEST_F(EhmScripted, SelfComparisonSearchFindsTheIdentity) {
    ASSERT_NE(templ_, nullptr);
    for (bool hr : {false, true}) {
        Session s(6);
        script(300, 3, 250, 40, -30);  // too few mates: the spectral match searches
        Scores v;
        ASSERT_EQ(ehm_scores(s.s, templ_, templ_, &v, hr), PB_RC_OK);
        int16_t dx, dy;
        uint8_t rot;
        pb_alignment_get(v.alignment, &dx, &dy, &rot, 500);
        EXPECT_LE(std::abs(dx), 1);
        EXPECT_LE(std::abs(dy), 1);
        EXPECT_EQ(rot, 0);
        // The disagreement with the scripted minutiae alignment (79, -59 pixels).
        EXPECT_NEAR(v.v[26], std::hypot(40 * 197 / 100, 30 * 197 / 100), 2.0);
        // Byte angles read signed: 250 is 6 units short of a turn, not 250 from 0.
        EXPECT_EQ(v.v[27], 6);
    }
}

// Sensor size 6: 8 mated minutiae score the ridge flow at the minutiae alignment, 7 search.
TEST_F(EhmScripted, SmallSensorsTrustMoreThanSevenMates) {
    ASSERT_NE(templ_, nullptr);
    Session s(6);
    const int16_t card_dx = 10, card_dy = -5;  // 19 and -9 pixels
    for (uint16_t matched : {7, 8}) {
        script(300, matched, 0, card_dx, card_dy);
        Scores v;
        ASSERT_EQ(ehm_scores(s.s, templ_, templ_, &v), PB_RC_OK);
        int16_t dx, dy;
        uint8_t rot;
        pb_alignment_get(v.alignment, &dx, &dy, &rot, 500);
        if (matched == 8) {
            EXPECT_EQ(dx, 19);
            EXPECT_EQ(dy, -9);
        } else {
            EXPECT_LE(std::abs(dx), 1) << "the spectral search's own answer";
            EXPECT_LE(std::abs(dy), 1);
        }
    }
    // On the large sensors the minutiae alignment is used whatever the count ...
    Session large(2);
    script(300, 2, 0, card_dx, card_dy);
    Scores v;
    ASSERT_EQ(ehm_scores(large.s, templ_, templ_, &v), PB_RC_OK);
    int16_t dx, dy;
    uint8_t rot;
    pb_alignment_get(v.alignment, &dx, &dy, &rot, 500);
    EXPECT_EQ(dx, 19);
    // ... unless a full search is asked for.
    ASSERT_EQ(pb_session_set_int(large.s, "pb.ehm.spectral_fullsearch", 1), PB_RC_OK);
    Scores w;
    ASSERT_EQ(ehm_scores(large.s, templ_, templ_, &w), PB_RC_OK);
    pb_alignment_get(w.alignment, &dx, &dy, &rot, 500);
    EXPECT_LE(std::abs(dx), 1);
}

TEST_F(EhmScripted, ZeroMinutiaeScoreZeroesTheDisagreements) {
    ASSERT_NE(templ_, nullptr);
    Session s(6);
    script(0, 0, 40, 50, 50);
    Scores v;
    ASSERT_EQ(ehm_scores(s.s, templ_, templ_, &v), PB_RC_OK);
    EXPECT_GT(v.v[9], 0);
    EXPECT_EQ(v.v[26], 0);
    EXPECT_EQ(v.v[27], 0);
}

// The spectral match starts from the minutiae alignment carried into the grids: the
// enrolled offsets e turned by r (Q14, arithmetic shift), the query offsets q subtracted.
// Trusted (12 mates), that start is kept (to the match's own rounding, a pixel), so value 26
// is |R e - q| whatever the minutiae translation. With e = (20, -12), q = (-4, -4) and
// r = 16 (cos 15136, sin 6269): R e = (377948 >> 14, -56252 >> 14) = (23, -4), value 26 =
// |(27, 0)| = 27; turned the other way it would be |(17, -15)| = 22, unturned |(24, -8)| = 25.
TEST_F(EhmScripted, InitialAlignmentTurnsTheEnrolledOffsets) {
    ASSERT_NE(templ_, nullptr);
    const Bytes bytes = Template(pb_template_retain(templ_)).bytes();
    const uint8_t *part = nullptr;
    uint32_t part_size = 0;
    ASSERT_EQ(pb_template_convert(templ_, PB_TEMPLATE_TYPE_SPECTRAL, &part, &part_size), PB_RC_OK);
    const size_t header = size_t(part - pb_template_get_data(templ_)) + (part[0] == 0 ? 4 : 0);
    const int qy = int8_t(bytes[header + 1]), qx = int8_t(bytes[header + 3]);
    const int ex = 20, ey = -12;
    Bytes moved = bytes;
    moved[header + 1] = uint8_t(ey);
    moved[header + 3] = uint8_t(ex);
    Template e(PB_TEMPLATE_TYPE_EHM_HR, moved);
    Session s(6);
    for (uint8_t r : {16, 24}) {
        const int c = pb_cos_(r), sn = pb_sin_(r);
        const double want = std::hypot(((c * ex - sn * ey) >> 14) - qx, ((c * ey + sn * ex) >> 14) - qy);
        if (r == 16) {
            ASSERT_EQ(int(want), 27) << "offsets (-4, -4) and sin 6269 assumed above";
        }
        script(300, 12, r, 10, -5);  // 19 and -9 pixels (truncated toward zero)
        Scores v;
        ASSERT_EQ(ehm_scores(s.s, e.t, templ_, &v), PB_RC_OK);
        ASSERT_NE(v.v[9], 0);
        EXPECT_NEAR(v.v[26], want, 1.0) << int(r);
        EXPECT_EQ(v.v[27], 0);
        int16_t dx, dy;
        uint8_t rot;
        pb_alignment_get(v.alignment, &dx, &dy, &rot, 500);
        EXPECT_EQ(dx, 19);
        EXPECT_EQ(dy, -9);
        EXPECT_EQ(rot, r);
    }
}

// Value 9 = raw x 232 / T[q], q = max(60, qualities) with qualities above 100 read as 100;
// a template without image dimensions has quality 0. The raw score is the same in every run,
// so one raw value must explain every normalised one.
TEST_F(EhmScripted, SpectralScoreIsNormalisedByTheBetterQuality) {
    ASSERT_NE(templ_, nullptr);
    EXPECT_EQ(halvo::detail::ehm_quality_norm(60), 194u);
    EXPECT_EQ(halvo::detail::ehm_quality_norm(100), 250u);
    EXPECT_EQ(halvo::detail::ehm_quality_norm(0), 0u);
    EXPECT_EQ(halvo::detail::ehm_quality_norm(200), 250u);
    const Bytes bytes = Template(pb_template_retain(templ_)).bytes();
    const struct {
        uint8_t qe, qq;
        uint32_t t;
        uint16_t diff, far;
    } cases[] = {
        {40, 50, 194, 10, 50},  // 29: sqrt(50 x 64) = 56.6
        {90, 100, 250, 10, 0},
        {150, 30, 250, 70, 0},  // 150 reads as 100
        {61, 61, 195, 0, 53},   // T[61] = round(25 x 7.81) = 195; sqrt(39 x 64) = 49.96
    };
    Session s(6);
    std::vector<std::pair<uint32_t, uint16_t>> seen;  // (T, value 9)
    for (const auto &c : cases) {
        Template e(PB_TEMPLATE_TYPE_EHM_HR, with_quality(bytes, c.qe)),
            q(PB_TEMPLATE_TYPE_EHM_HR, with_quality(bytes, c.qq));
        script(300, 12);
        Scores v;
        ASSERT_EQ(ehm_scores(s.s, e.t, q.t, &v), PB_RC_OK);
        EXPECT_EQ(v.v[28], c.diff);
        EXPECT_EQ(v.v[29], uint16_t(std::sqrt(64.0 * (100 - std::min<int>(100, std::max(c.qe, c.qq))))));
        seen.push_back({c.t, v.v[9]});
    }
    int consistent = 0;
    for (uint32_t raw = 1; raw < 32768; ++raw) {
        bool all = true;
        for (const auto &[t, v9] : seen) all = all && raw * 232 / t == v9;
        consistent += all;
    }
    EXPECT_GT(consistent, 0);
    EXPECT_GT(seen[0].second, seen[1].second);
}

// The decision: no image-dimension part is quality 0, not a failed comparison.
TEST_F(EhmScripted, MissingImageDimensionsMeanQualityZero) {
    ASSERT_NE(templ_, nullptr);
    const uint8_t *card = nullptr, *part = nullptr;
    uint32_t card_size = 0, part_size = 0;
    ASSERT_EQ(pb_template_convert(templ_, PB_TEMPLATE_TYPE_ISO_CC, &card, &card_size), PB_RC_OK);
    ASSERT_EQ(pb_template_convert(templ_, PB_TEMPLATE_TYPE_SPECTRAL, &part, &part_size), PB_RC_OK);
    Template bare(PB_TEMPLATE_TYPE_EHM,
                  obj(0xE1, concat({Bytes(card, card + card_size), obj(0xC1, Bytes(part, part + part_size))})));
    ASSERT_EQ(pb_ehm_get_image_quality(bare.t, nullptr, nullptr, nullptr), PB_RC_MALFORMED);
    Session s(6);
    script(300, 12);
    Scores v;
    ASSERT_EQ(ehm_scores(s.s, bare.t, bare.t, &v), PB_RC_OK);
    EXPECT_EQ(v.v[28], 0);
    EXPECT_EQ(v.v[29], 80) << "sqrt(100 x 64)";
}

TEST_F(EhmScripted, FailuresAndRefusals) {
    ASSERT_NE(templ_, nullptr);
    Session none(0);
    for (const pb_verifierI *verifier : {&ehm_verifier, &ehmhr_verifier, &neo_verifier}) {
        Scores v;
        EXPECT_EQ(verifier->extract_feature_scores(none.s, templ_, templ_, &v.v, &v.n, &v.alignment),
                  PB_RC_BAD_ARGUMENT);
        EXPECT_EQ(v.v, nullptr);
    }
    Session s(6);
    // The minutiae matcher's code goes through the image-layer conversion.
    script(300, 12);
    g_script_rc = 4;
    Scores a;
    EXPECT_EQ(ehm_scores(s.s, templ_, templ_, &a), PB_RC_REFUSED);
    EXPECT_EQ(a.v, nullptr);
    // A matcher that did not answer the statistics request.
    script(300, 12);
    g_script.record[2] = 0;
    Scores b;
    EXPECT_EQ(ehm_scores(s.s, templ_, templ_, &b), PB_RC_NOT_SUPPORTED);
    EXPECT_EQ(b.v, nullptr);
    EXPECT_EQ(b.alignment, nullptr);
    // A fusion template without a spectral part.
    Template no_part(PB_TEMPLATE_TYPE_EHM, wrapped_fusion({}, idim(160, 160, 50)));
    script(300, 12);
    Scores c;
    EXPECT_EQ(ehm_scores(s.s, templ_, no_part.t, &c), PB_RC_REFUSED);
    // Out of memory anywhere: 9 and nothing handed out or left behind.
    halvo::test::for_each_allocation_failure([&](halvo::test::AllocHook &hook) {
        script(300, 12);
        Scores v;
        const pb_rc rc = ehm_scores(s.s, templ_, templ_, &v);
        EXPECT_EQ(rc, hook.failures() ? PB_RC_NO_MEMORY : PB_RC_OK);
        EXPECT_EQ(v.v == nullptr, hook.failures() > 0);
        EXPECT_EQ(v.alignment == nullptr, hook.failures() > 0);
    });
}

TEST(EhmVerify, ScoresWithTheModelUnlessBothMatchersFoundNothing) {
    const pb_vermodel &model = *pb_vermodels_sensor_m[0];
    uint16_t v[30] = {};
    uint16_t score = 9;
    EXPECT_EQ(pb_ehm_verify_feature_scores(nullptr, nullptr, nullptr, v, 30, &model, &score), PB_RC_OK);
    EXPECT_EQ(score, 0);
    // A mate's evidence with the minutiae score 0: the model still scores it.
    v[1] = 60;
    v[2] = 10;
    v[9] = 20000;
    v[11] = 200;
    v[12] = 28;
    EXPECT_EQ(ehm_verifier.verify_feature_scores(nullptr, nullptr, nullptr, v, 30, &model, &score), PB_RC_OK);
    EXPECT_EQ(score, pb_ml_predict_linear_score(v, nullptr, model.quadratic_model, 30, 1));
    EXPECT_GT(score, 0);
    const pb_vermodel empty = {&ehm_verifier, 0, 30, nullptr, nullptr, 1, nullptr};
    EXPECT_EQ(pb_ehm_verify_feature_scores(nullptr, nullptr, nullptr, v, 30, &empty, &score), PB_RC_FAILED);
    EXPECT_EQ(score, 0);
    EXPECT_EQ(pb_ehm_verify_feature_scores(nullptr, nullptr, nullptr, v, 29, &model, &score), PB_RC_NOT_SUPPORTED);
    uint16_t n57[57] = {};
    n57[30] = 5000;
    EXPECT_EQ(pb_neo_verify_feature_scores(nullptr, nullptr, nullptr, n57, 57, &empty, &score), PB_RC_NO_MODEL);
    EXPECT_EQ(pb_neo_verify_feature_scores(nullptr, nullptr, nullptr, n57, 30, pb_vermodels_neo_m[1], &score),
              PB_RC_NOT_SUPPORTED);
    EXPECT_EQ(neo_verifier.verify_feature_scores(nullptr, nullptr, nullptr, n57, 57, pb_vermodels_neo_m[1], &score),
              PB_RC_OK);
    EXPECT_EQ(score, pb_ml_predict_linear_score(n57, nullptr, pb_vermodels_neo_m[1]->quadratic_model, 57, 1));
}

// ---------------------------------------------------------------------------------------
// The neo preprocessor.

TEST(EnhanceImage, NormalisesOrCopies) {
    const halvo::test::GreyImage g = synthetic_grey(96, 5);
    pb_image *image = pb_image_create(96, 96, 500, 480, g.pixels.data(), 3);
    ASSERT_NE(image, nullptr);
    Bytes want(g.pixels.size());
    bal_normalize_image_simple(g.pixels.data(), 96, 96, 110, 60, want.data());

    Session s(0);
    pb_session_set_int(s.s, "pb.neo.filter.mean", 110);
    pb_session_set_int(s.s, "pb.neo.filter.std", 60);
    pb_image *out = nullptr;
    ASSERT_EQ(enhance_image(s.s, image, &out), PB_RC_OK);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(pb_image_get_rows(out), 96);
    EXPECT_EQ(pb_image_get_cols(out), 96);
    EXPECT_EQ(pb_image_get_vertical_resolution(out), 500);
    EXPECT_EQ(pb_image_get_horizontal_resolution(out), 480);
    EXPECT_EQ(pb_image_get_impression_type(out), 3);
    EXPECT_EQ(std::memcmp(pb_image_get_pixels(out), want.data(), want.size()), 0);
    EXPECT_NE(std::memcmp(pb_image_get_pixels(out), g.pixels.data(), want.size()), 0);
    pb_image_delete(out);

    pb_session_set_int(s.s, "pb.neo.filter.enable", 0);
    ASSERT_EQ(pb_neo_preprocessors[0]->preprocess(s.s, image, &out), PB_RC_OK);
    EXPECT_EQ(pb_neo_preprocessors[1], nullptr);
    ASSERT_NE(out, image);
    EXPECT_EQ(std::memcmp(pb_image_get_pixels(out), g.pixels.data(), want.size()), 0);
    pb_image_delete(out);

    EXPECT_EQ(enhance_image(s.s, image, nullptr), PB_RC_BAD_ARGUMENT);
    pb_session_set_int(s.s, "pb.neo.filter.enable", 1);
    halvo::test::for_each_allocation_failure([&](halvo::test::AllocHook &hook) {
        pb_image *o = nullptr;
        const pb_rc rc = enhance_image(s.s, image, &o);
        EXPECT_EQ(rc, hook.failures() ? PB_RC_NO_MEMORY : PB_RC_OK);
        EXPECT_EQ(o == nullptr, hook.failures() > 0);
        pb_image_delete(o);
    });
    pb_image_delete(image);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Real minutiae and ridge flow: the linked-cluster and spectral matchers together.

namespace real {

// A synthetic print larger than the sensor, seen through 160 x 160 crops.
const halvo::test::GreyImage &big_print() {
    static const halvo::test::GreyImage g = synthetic_grey(320, 11);
    return g;
}

halvo::test::PrintView plain_view() {
    halvo::test::PrintView v;
    v.centre_x = v.centre_y = 160;
    return v;
}

// The alignment of the plain crop onto a view: a point p of the plain crop lies at
// R p + m - R m + R shift (m the crop's middle), pixels at 500 dpi.
struct Truth {
    double rotation_units, dx, dy;
};
Truth truth_of(const halvo::test::PrintView &v) {
    const double c = std::cos(v.rotation), s = std::sin(v.rotation), m = v.size / 2.0;
    return {v.rotation * 128 / std::numbers::pi, m - (c * m - s * m) + (c * v.shift_x - s * v.shift_y),
            m - (s * m + c * m) + (s * v.shift_x + c * v.shift_y)};
}

pb_template *view_template(pb_session *session, const halvo::test::PrintView &v, int32_t type = 74) {
    return extract(session, halvo::test::print_view(big_print(), v), type);
}

void read(const pb_alignment *a, int *dx, int *dy, int *rotation) {
    int16_t x, y;
    uint8_t r;
    pb_alignment_get(a, &x, &y, &r, 500);
    *dx = x;
    *dy = y;
    *rotation = int8_t(r);
}

}  // namespace real

TEST(EhmPairs, TemplateAgainstItselfGivesTheIdentity) {
    Session s(6);
    Template t(real::view_template(s.s, real::plain_view()));
    ASSERT_NE(t.t, nullptr);
    for (const pb_verifierI *v : {&ehm_verifier, &ehmhr_verifier}) {
        Scores r;
        ASSERT_EQ(v->extract_feature_scores(s.s, t.t, t.t, &r.v, &r.n, &r.alignment), PB_RC_OK);
        ASSERT_EQ(r.n, 30);
        EXPECT_GT(r.v[2], 7) << "every minutia mates";
        int dx, dy, rot;
        real::read(r.alignment, &dx, &dy, &rot);
        EXPECT_LE(std::abs(dx), 1);
        EXPECT_LE(std::abs(dy), 1);
        EXPECT_EQ(rot, 0);
        EXPECT_EQ(r.v[26], 0);
        EXPECT_EQ(r.v[27], 0);
    }
}

// Crops of one print under known turns and shifts. The minutiae alignment is quantised by
// the card's 0.1 mm (2 pixels) and its turn, estimated about the card origin, moves the
// translation by about a pixel per byte unit over the crop; the spectral search works on
// 8-pixel cells. Hence 3 byte units and 6 pixels; the disagreement values stay within 2 and 3.
TEST(EhmPairs, KnownTurnAndShiftAreRecovered) {
    Session s(6);
    Template a(real::view_template(s.s, real::plain_view()));
    ASSERT_NE(a.t, nullptr);
    auto search_only = [](const uint8_t *, uint32_t, const uint8_t *, uint32_t, uint32_t,
                          ehm_minutiae_match *m) -> int32_t {
        *m = {};
        m->record[0] = 300;
        m->record[1] = 10;
        m->record[2] = 9;
        return 0;
    };
    for (int k = 0; k < 6; ++k) {
        halvo::test::PrintView view = real::plain_view();
        view.rotation = (k * 4 - 10) * std::numbers::pi / 128;
        view.shift_x = k * 5 - 12;
        view.shift_y = 9 - k * 4;
        const real::Truth truth = real::truth_of(view);
        SCOPED_TRACE("view " + std::to_string(k));
        Template b(real::view_template(s.s, view));
        ASSERT_NE(b.t, nullptr);
        int dx, dy, rot;
        Scores m;
        ASSERT_EQ(ehm_verifier.extract_feature_scores(s.s, a.t, b.t, &m.v, &m.n, &m.alignment), PB_RC_OK);
        ASSERT_GT(m.v[2], 7) << "the minutiae alignment is the one returned";
        real::read(m.alignment, &dx, &dy, &rot);
        EXPECT_NEAR(rot, truth.rotation_units, 3);
        EXPECT_NEAR(dx, truth.dx, 6);
        EXPECT_NEAR(dy, truth.dy, 6);
        EXPECT_LE(m.v[26], 2);
        EXPECT_LE(m.v[27], 3);
        // The spectral search on its own (no trusted minutiae alignment).
        for (bool hr : {false, true}) {
            Scores sp;
            ASSERT_EQ(
                halvo::detail::ehm_extract_feature_scores(s.s, a.t, b.t, hr, search_only, &sp.v, &sp.n, &sp.alignment),
                PB_RC_OK);
            real::read(sp.alignment, &dx, &dy, &rot);
            EXPECT_NEAR(rot, truth.rotation_units, 3);
            EXPECT_NEAR(dx, truth.dx, 6);
            EXPECT_NEAR(dy, truth.dy, 6);
        }
    }
}

// The neo vector is the ehm vector followed by the high-resolution 27 computed at the ehm
// alignment, bit for bit; its alignment is the refined one.
TEST(NeoVerifier, IsTheEhmVectorThenTheHighResolutionScores) {
    pb_algorithm *alg = neo_square_xs_create(nullptr);
    ASSERT_NE(alg, nullptr);
    pb_session *s = pb_algorithm_get_session(alg);
    halvo::test::PrintView view = real::plain_view();
    view.rotation = 5 * std::numbers::pi / 128;
    view.shift_x = 7;
    Template a, b;
    for (auto [t, v] : {std::pair{&a, real::plain_view()}, std::pair{&b, view}}) {
        const Bytes pixels = halvo::test::print_view(real::big_print(), v);
        pb_image *image = pb_image_create(160, 160, 500, 500, pixels.data(), 0);
        ASSERT_EQ(pb_algorithm_extract_template(alg, image, nullptr, &t->t), PB_RC_OK);
        pb_image_delete(image);
    }
    Scores ehm, hr, neo;
    ASSERT_EQ(ehm_verifier.extract_feature_scores(s, a.t, b.t, &ehm.v, &ehm.n, &ehm.alignment), PB_RC_OK);
    ASSERT_EQ(spectral_hr_verifier.extract_feature_scores(s, a.t, b.t, &hr.v, &hr.n, &ehm.alignment), PB_RC_OK);
    neo.alignment = pb_alignment_create(9, 9, 9);  // released first
    ASSERT_EQ(neo_verifier.extract_feature_scores(s, a.t, b.t, &neo.v, &neo.n, &neo.alignment), PB_RC_OK);
    ASSERT_EQ(neo.n, 57);
    std::vector<uint16_t> joined = ehm.vector();
    const std::vector<uint16_t> tail = hr.vector();
    joined.insert(joined.end(), tail.begin(), tail.end());
    EXPECT_EQ(neo.vector(), joined);
    EXPECT_GT(neo.v[30], 0);
    int dx0, dy0, r0, dx1, dy1, r1;
    real::read(ehm.alignment, &dx0, &dy0, &r0);
    real::read(neo.alignment, &dx1, &dy1, &r1);
    EXPECT_EQ(dx0, dx1);
    EXPECT_EQ(dy0, dy1);
    EXPECT_EQ(r0, r1);

    uint16_t score = 0;
    EXPECT_EQ(neo_verifier.verify_feature_scores(s, a.t, b.t, neo.v, neo.n, pb_vermodels_neo_xs[1], &score), PB_RC_OK);
    EXPECT_GT(score, pb_vermodels_neo_xs[1]->threshold_table[0][13]) << "a mate passes level 13";

    // Templates without a high-resolution part fail in the second step, with nothing handed out.
    Template plain(real::view_template(s, real::plain_view(), PB_TEMPLATE_TYPE_EHM));
    Scores none;
    EXPECT_NE(neo_verifier.extract_feature_scores(s, plain.t, plain.t, &none.v, &none.n, &none.alignment), PB_RC_OK);
    EXPECT_EQ(none.v, nullptr);
    EXPECT_EQ(none.alignment, nullptr);
    halvo::test::for_each_allocation_failure([&](halvo::test::AllocHook &hook) {
        Scores v;
        const pb_rc rc = neo_verifier.extract_feature_scores(s, a.t, b.t, &v.v, &v.n, &v.alignment);
        EXPECT_EQ(rc, hook.failures() ? PB_RC_NO_MEMORY : PB_RC_OK);
        EXPECT_EQ(v.v == nullptr, hook.failures() > 0);
    });
    pb_algorithm_delete(alg);
}
