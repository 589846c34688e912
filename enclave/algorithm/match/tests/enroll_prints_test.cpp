// Enrollment of real prints end to end: each finger enrolled through the enrollment engine
// from 20 crops of three impressions, then verified at FAR level 13 with crops of its other
// five impressions and of other fingers, then the genuine crops again with a dynamic update
// after every accept. Prints the figures; the Debug build samples one finger, the Release
// build runs every finger of three databases.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "halvo_test_data.h"
#include "pb_algorithm_variants.h"
#include "pb_algorithm_verify.h"
#include "pb_multitemplate.h"
#include "pb_multitemplate_enroll.h"
#include "pb_multitemplate_manager.h"
#include "pb_multitemplate_update.h"

namespace {

using halvo::test::GreyImage;

constexpr int32_t kLevel = 13;

// One matcher variant under test. rows and cols give the crop size in pixels; max_size is a byte
// limit that the test both writes into the configuration and checks the resulting templates
// against.
struct Sensor {
    const char *name;
    pb_algorithm *(*create)(pb_session *);
    int rows, cols;
    int32_t max_size;
};
const Sensor kSensors[] = {
    {"neo_square_xs_create 160x160", neo_square_xs_create, 160, 160, 102400},
    {"square_xs_speed_mem_create 88x112", square_xs_speed_mem_create, 112, 88, 10234},
};

// False when the print has no path or cannot be read; the helpers below then leave that impression
// out instead of failing.
bool load(const std::string &db, int finger, int impression, GreyImage &g) {
    const std::string path = halvo::test::fvc_image_path(db, finger, impression);
    return !path.empty() && halvo::test::read_pgm(path, g);
}

// Cuts a sensor-sized window out of a print. The corner is clamped so the window stays inside:
// with 300 print rows and 160 crop rows, top is held to 0..140. The caller deletes the image.
pb_image *crop(const GreyImage &g, const Sensor &s, int top, int left) {
    top = std::max(0, std::min(top, g.rows - s.rows));
    left = std::max(0, std::min(left, g.cols - s.cols));
    std::vector<uint8_t> px(static_cast<size_t>(s.rows) * s.cols);
    for (int y = 0; y < s.rows; y++)
        for (int x = 0; x < s.cols; x++) px[y * s.cols + x] = g.pixels[(top + y) * g.cols + left + x];
    return pb_image_create(static_cast<uint16_t>(s.rows), static_cast<uint16_t>(s.cols), 500, 500, px.data(), 0);
}

// Positive dy and dx move the window down and right from the centre. A shift past the edge is
// clamped by crop, so it gives a window at the border.
pb_image *centre_crop(const GreyImage &g, const Sensor &s, int dy = 0, int dx = 0) {
    return crop(g, s, (g.rows - s.rows) / 2 + dy, (g.cols - s.cols) / 2 + dx);
}

// The callbacks do nothing: the test judges the engine by its return codes and templates.
void on_event(pb_session *, uint32_t, pb_finger *) {}
void on_canvas(pb_session *, pb_image *) {}
void on_progress(pb_session *, uint16_t, uint16_t) {}
const pb_multitemplate_guiI kGui = {on_event, nullptr, on_canvas, nullptr, on_progress};

// Totals over every finger run on one sensor; averages are formed only when printing. over_count,
// over_size and protected_lost count broken limits after updates and must end at 0.
struct Figures {
    int fingers = 0, kept = 0, instances = 0, coverage = 0;
    uint32_t largest = 0;
    int genuine = 0, genuine_rejects = 0, impostor = 0, impostor_accepts = 0;
    int updated_genuine = 0, updated_rejects = 0, updates = 0;
    int over_count = 0, over_size = 0, protected_lost = 0;
};

// Tags of the protected instances.
std::set<int32_t> protected_tags(pb_template *mt) {
    std::set<int32_t> tags;
    pb_multitemplate *store = nullptr;
    // A template that does not decode gives an empty set, so after an update each tag protected at
    // enrollment then counts as lost.
    if (pb_multitemplate_decode(mt, &store) != PB_RC_OK) return tags;
    for (pb_multitemplate_instance *i = store->first; i; i = i->next) {
        uint16_t length = 0;
        const uint8_t *item = pb_multitemplate_get_metadata(store, i->tag, 1, &length);
        // Byte 5 of metadata item 1 holds the flags, hence the length check before it is read.
        // Bytes 0 to 4 are the offset and rotation that the last test decodes.
        if (item && length >= 6 && (item[5] & PB_MTM_FLAG_PROTECTED)) tags.insert(i->tag);
    }
    pb_multitemplate_delete(store);
    return tags;
}

// Returns -1 when no manager can be built from the template, which keeps that case apart from an
// empty one.
int instances_of(pb_template *mt) {
    pb_multitemplate_manager *m = pb_multitemplate_manager_create_with_template(mt);
    const int n = m ? pb_multitemplate_get_nbr_of_instances(m->multitemplate) : -1;
    pb_multitemplate_manager_delete(m);
    return n;
}

// An error from the verifier fails the test and also counts as a reject, so it cannot pass for an
// accept.
bool accepts(pb_algorithm *a, pb_template *mt, pb_template *query) {
    int32_t decision = 0;
    const pb_rc rc = pb_algorithm_verify_templates(a, &mt, 1, query, kLevel, &decision, nullptr, nullptr, nullptr);
    EXPECT_EQ(rc, PB_RC_OK);
    return rc == PB_RC_OK && decision;
}

// Enrolls one finger through the engine; the encoded multi-template or null.
pb_template *enroll_finger(pb_algorithm *a, const Sensor &s, const std::string &db, int finger, Figures &f) {
    pb_multitemplate_enroll *enroll = pb_multitemplate_enroll_create_algorithm(a, PB_FINGER_ANONYMOUS, &kGui, nullptr);
    if (!enroll) return nullptr;
    // 7 + 7 + 6 = 20 crops, the number the test sets as enroll_captures.
    const int counts[3] = {7, 7, 6};
    uint8_t coverage = 0;
    for (int imp = 0; imp < 3; imp++) {
        GreyImage g;
        if (!load(db, finger, imp + 1, g)) continue;
        for (int k = 0; k < counts[imp]; k++) {
            // Walks a 3 x 3 grid row by row in steps of 30% of the crop size. For 160 x 160, k = 0
            // is shifted (-48, -48), k = 4 is the centre and k = 6 starts the bottom row, where
            // the first two impressions stop; the third stops at k = 5.
            pb_image *image = centre_crop(g, s, (k / 3 - 1) * s.rows * 3 / 10, (k % 3 - 1) * s.cols * 3 / 10);
            const pb_rc rc = pb_multitemplate_enroll_run(enroll, image, nullptr, &coverage);
            // A full enrollment or an unsupported crop is a legal outcome here, so the loop goes
            // on; any other code is a test failure.
            EXPECT_TRUE(rc == PB_RC_OK || rc == PB_RC_ENROLLMENT_FULL || rc == PB_RC_NOT_SUPPORTED) << rc;
            pb_image_delete(image);
        }
    }
    f.kept += pb_multitemplate_enroll_get_nbr_of_captures(enroll);
    // Adds the value left by the last run, not a sum over crops.
    f.coverage += coverage;
    pb_template *mt = nullptr;
    EXPECT_EQ(pb_multitemplate_enroll_finalize_template_algorithm(a, enroll, &mt), PB_RC_OK);
    pb_multitemplate_enroll_delete(enroll);
    return mt;
}

// Extracts a query template from the central crop of one impression. Null means the print is
// missing or extraction failed; otherwise the caller deletes the template.
pb_template *query_of(pb_algorithm *a, const Sensor &s, const std::string &db, int finger, int impression) {
    GreyImage g;
    if (!load(db, finger, impression, g)) return nullptr;
    pb_image *image = centre_crop(g, s);
    pb_template *t = nullptr;
    if (pb_algorithm_extract_template(a, image, nullptr, &t) != PB_RC_OK) {
        pb_template_delete(t);
        t = nullptr;
    }
    pb_image_delete(image);
    return t;
}

void run_finger(pb_algorithm *a, const Sensor &s, const std::string &db, int finger, int fingers, Figures &f) {
    pb_template *mt = enroll_finger(a, s, db, finger, f);
    // A fatal assertion leaves only this function, so the caller still deletes the algorithm and
    // moves on to the next finger.
    ASSERT_NE(mt, nullptr);
    f.fingers++;
    f.instances += instances_of(mt);
    f.largest = std::max(f.largest, pb_template_get_data_size(mt));
    EXPECT_LE(pb_template_get_data_size(mt), static_cast<uint32_t>(s.max_size));
    std::vector<pb_template *> genuine;
    // Impressions 1 to 3 went into the enrollment, so 4 to 8 are unseen. The queries are kept for
    // the update pass, which makes the two reject counts comparable.
    for (int imp = 4; imp <= 8; imp++)
        if (pb_template *q = query_of(a, s, db, finger, imp)) genuine.push_back(q);
    for (pb_template *q : genuine) {
        f.genuine++;
        if (!accepts(a, mt, q)) f.genuine_rejects++;
    }
    for (int other = 101; other < 101 + fingers; other++) {
        if (other == finger) continue;
        pb_template *q = query_of(a, s, db, other, 4);
        if (!q) continue;
        f.impostor++;
        if (accepts(a, mt, q)) f.impostor_accepts++;
        pb_template_delete(q);
    }
    // The genuine crops again, each accept updating the enrolled finger.
    const std::set<int32_t> kept_protected = protected_tags(mt);
    // The protected tags are read once, before the first update, so losses are measured against
    // the enrollment. A tag lost early is counted again after each later update.
    const uint8_t max_templates = pb_algorithm_get_config(a)->max_templates;
    for (pb_template *q : genuine) {
        f.updated_genuine++;
        // mt is the latest updated template, so a query is matched against what the earlier
        // accepted ones have already changed.
        if (!accepts(a, mt, q)) {
            f.updated_rejects++;
            continue;
        }
        pb_template *updated = nullptr;
        EXPECT_EQ(pb_algorithm_update_multitemplate(a, mt, &q, 1, &updated), PB_RC_OK);
        if (!updated) continue;
        f.updates++;
        // The old template is released only once its replacement exists; without one, the loop
        // keeps using the old.
        pb_template_delete(mt);
        mt = updated;
        if (instances_of(mt) > max_templates) f.over_count++;
        if (pb_template_get_data_size(mt) > static_cast<uint32_t>(s.max_size)) f.over_size++;
        const std::set<int32_t> now = protected_tags(mt);
        for (int32_t tag : kept_protected)
            if (!now.count(tag)) f.protected_lost++;
    }
    for (pb_template *q : genuine) pb_template_delete(q);
    pb_template_delete(mt);
}

TEST(EnrollPrints, EnrollVerifyAndUpdateAtLevel13) {
    if (halvo::test::fvc_dir().empty()) GTEST_SKIP() << "no FVC data";
#ifdef NDEBUG
    // With all images present, each sensor gets 3 x 10 x 5 = 150 genuine and 3 x 10 x 9 = 270
    // impostor attempts. The short build below makes 5 and 2.
    const std::vector<std::string> dbs = {"FVC2002_DB1_B", "FVC2002_DB3_B", "FVC2000_DB2_B"};
    const int fingers = 10, enrolled = 10;
#else
    const std::vector<std::string> dbs = {"FVC2002_DB1_B"};
    const int fingers = 3, enrolled = 1;
#endif
    for (const Sensor &s : kSensors) {
        Figures f;
        for (const std::string &db : dbs)
            for (int fi = 0; fi < enrolled; fi++) {
                pb_algorithm *a = s.create(nullptr);
                ASSERT_NE(a, nullptr) << s.name;
                pb_algorithm_config *config = pb_algorithm_get_config(a);
                // The limits must be in place before run_finger, which creates the enrollment
                // engine from this algorithm and later reads max_templates from the same
                // configuration.
                config->max_template_size = s.max_size;
                config->enroll_captures = 20;
                run_finger(a, s, db, 101 + fi, fingers, f);
                pb_algorithm_delete(a);
            }
        // Keeps the averages defined when no finger was enrolled.
        const int n = f.fingers ? f.fingers : 1;
        std::printf(
            "%s: %d fingers, %.1f captures kept, %.1f instances, coverage %.1f %%, largest template %u bytes; "
            "genuine rejects %d/%d, impostor accepts %d/%d; with updates: genuine rejects %d/%d, %d updates, "
            "over count %d, over size %d, protected lost %d\n",
            s.name, f.fingers, double(f.kept) / n, double(f.instances) / n, double(f.coverage) / n, f.largest,
            f.genuine_rejects, f.genuine, f.impostor_accepts, f.impostor, f.updated_rejects, f.updated_genuine,
            f.updates, f.over_count, f.over_size, f.protected_lost);
        // Compares totals over all fingers: updating may cost a reject on one finger if it gains
        // one on another.
        EXPECT_LE(f.updated_rejects, f.genuine_rejects);
        EXPECT_EQ(f.over_count, 0);
        EXPECT_EQ(f.over_size, 0);
        EXPECT_EQ(f.protected_lost, 0);
    }
}

// Three crops of one impression at known places: each stored alignment maps the top crop's
// frame onto the crop, so its offset is the top crop's place less the crop's own (within
// the matcher's precision).
TEST(EnrollPrints, StoredOffsetsAreTheCropPlacesRelativeToTheTopCrop) {
    GreyImage g;
    if (!load("FVC2002_DB1_B", 101, 1, g)) GTEST_SKIP() << "no FVC data";
    const Sensor &s = kSensors[0];
    pb_algorithm *a = s.create(nullptr);
    ASSERT_NE(a, nullptr);
    // The crops overlap heavily (the first two share 120 of 160 columns), and the test needs all
    // three kept, as the capture count below asserts.
    pb_algorithm_get_config(a)->keep_same_place_captures = 1;
    pb_multitemplate_enroll *enroll = pb_multitemplate_enroll_create_algorithm(a, PB_FINGER_ANONYMOUS, &kGui, nullptr);
    ASSERT_NE(enroll, nullptr);
    // (column, row) of each crop's top left corner in the print.
    const int places[3][2] = {{100, 90}, {140, 90}, {110, 130}};
    std::vector<pb_template *> crops;
    for (const auto &p : places) {
        // places holds column first, while crop takes the row first.
        pb_image *image = crop(g, s, p[1], p[0]);
        ASSERT_EQ(pb_multitemplate_enroll_run(enroll, image, nullptr, nullptr), PB_RC_OK);
        pb_image_delete(image);
    }
    ASSERT_EQ(pb_multitemplate_enroll_get_nbr_of_captures(enroll), 3);
    pb_template *mt = nullptr;
    ASSERT_EQ(pb_multitemplate_enroll_finalize_template_algorithm(a, enroll, &mt), PB_RC_OK);
    pb_multitemplate *store = nullptr;
    ASSERT_EQ(pb_multitemplate_decode(mt, &store), PB_RC_OK);
    // Instances keep the capture order; the top crop is the one stored at offset 0.
    std::vector<std::pair<int, int>> offsets;
    for (pb_multitemplate_instance *i = store->first; i; i = i->next) {
        uint16_t length = 0;
        const uint8_t *item = pb_multitemplate_get_metadata(store, i->tag, 1, &length);
        ASSERT_GE(length, 6);
        // Offsets are signed big-endian 16-bit values: bytes FF D8 give 65496, which the cast
        // turns into -40. The rotation is a signed byte, near 0 because the crops are cut from one
        // print without turning.
        offsets.push_back({int16_t(item[0] << 8 | item[1]), int16_t(item[2] << 8 | item[3])});
        const int rotation = int8_t(item[4]);
        EXPECT_LE(std::abs(rotation), 3);
    }
    ASSERT_EQ(offsets.size(), 3u);
    int top = -1;
    // Which crop is on top is the engine's choice, so it is looked up. The places lie at least 40
    // pixels apart in one direction, so a tolerance of 2 cannot confuse them.
    for (int i = 0; i < 3; i++)
        if (std::abs(offsets[i].first) <= 2 && std::abs(offsets[i].second) <= 2) top = i;
    ASSERT_GE(top, 0);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        // If crop 0 is on top, crop 1 should be stored near (100 - 140, 90 - 90) = (-40, 0) and
        // crop 2 near (-10, -40).
        EXPECT_NEAR(offsets[i].first, places[top][0] - places[i][0], 4);
        EXPECT_NEAR(offsets[i].second, places[top][1] - places[i][1], 4);
        std::printf("crop %d: stored (%d, %d), known (%d, %d)\n", i, offsets[i].first, offsets[i].second,
                    places[top][0] - places[i][0], places[top][1] - places[i][1]);
    }
    pb_multitemplate_delete(store);
    pb_template_delete(mt);
    pb_multitemplate_enroll_delete(enroll);
    pb_algorithm_delete(a);
}

}  // namespace
