// Verification of real prints end to end: a finger enrolled (pb_algorithm_create_multitemplate)
// from 20 crops of three impressions, queried with 160 x 160 crops of its other impressions and of other fingers,
// through every neo factory at FAR level 13. Prints the accept counts and the time per
// verification; the Debug build samples two fingers of one database, the Release build
// runs every finger of three.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "halvo_test_data.h"
#include "pb_algorithm_variants.h"
#include "pb_algorithm_verify.h"
#include "pb_image.h"
#include "pb_match.h"
#include "pb_template.h"

namespace {

using halvo::test::GreyImage;

// Side in pixels of each square crop. The images have to be at least this large both ways, because
// crop() clamps the corner of the square but not its size.
constexpr int kCrop = 160;
constexpr int32_t kLevel = 13;

// A factory with the name used in the printed results. Its create call takes a session, and the
// tests pass null for it.
struct Factory {
    const char *name;
    pb_algorithm *(*create)(pb_session *);
};
const Factory kFactories[] = {
    {"neo_square_xs_create", neo_square_xs_create},
    {"neo_square_s_speed_create", neo_square_s_speed_create},
    {"neo_square_m_create", neo_square_m_create},
};

// Returns false both when no path is found and when the file cannot be read. The first test then
// skips that impression, while the second fails.
bool load(const std::string &db, int finger, int impression, GreyImage &g) {
    const std::string path = halvo::test::fvc_image_path(db, finger, impression);
    return !path.empty() && halvo::test::read_pgm(path, g);
}

// A kCrop square at (top, left) clamped into the image, 500 dpi.
pb_image *crop(const GreyImage &g, int top, int left) {
    // With 300 rows the largest top is 300 - 160 = 140, so a request for 188 becomes 140 and one
    // for -28 becomes 0.
    top = std::max(0, std::min(top, g.rows - kCrop));
    left = std::max(0, std::min(left, g.cols - kCrop));
    std::vector<uint8_t> px(kCrop * kCrop);
    // The source is indexed by its own width, g.cols, and the copy by kCrop, so the rows end up
    // packed with no gap.
    for (int y = 0; y < kCrop; y++)
        for (int x = 0; x < kCrop; x++) px[y * kCrop + x] = g.pixels[(top + y) * g.cols + left + x];
    return pb_image_create(kCrop, kCrop, 500, 500, px.data(), 0);
}

// Returns a template the caller must delete, or null when extraction fails, so callers can drop a
// poor crop and carry on.
pb_template *extract(pb_algorithm *a, pb_image *image) {
    pb_template *t = nullptr;
    if (pb_algorithm_extract_template(a, image, nullptr, &t) != PB_RC_OK) {
        pb_template_delete(t);
        return nullptr;
    }
    return t;
}

// The template of a crop.
pb_template *extract_at(pb_algorithm *a, const GreyImage &g, int top, int left) {
    pb_image *image = crop(g, top, left);
    pb_template *t = image ? extract(a, image) : nullptr;
    // The image is needed only during extraction. The template is used long after this.
    pb_image_delete(image);
    return t;
}

// 20 crops over three impressions: a 3 x 3 grid (7, 7 and 6 of it) around the centre.
std::vector<pb_template *> enroll_templates(pb_algorithm *a, const std::string &db, int finger) {
    std::vector<pb_template *> out;
    const int counts[3] = {7, 7, 6};
    for (int imp = 0; imp < 3; imp++) {
        GreyImage g;
        // A missing impression only shrinks the enrollment, so the result can hold fewer than 20
        // templates or none. The caller checks for empty.
        if (!load(db, finger, imp + 1, g)) continue;
        for (int k = 0; k < counts[imp]; k++) {
            // k / 3 picks the row and k % 3 the column: k = 0 gives (-48, -48), k = 4 the centre
            // and k = 6 (48, -48). Neighbouring crops share 112 of their 160 pixels unless
            // clamping moves them closer. With 200 rows the centre top is 20, so the three rows
            // start at 0, 20 and 40.
            const int dy = (k / 3 - 1) * 48, dx = (k % 3 - 1) * 48;
            pb_image *image = crop(g, (g.rows - kCrop) / 2 + dy, (g.cols - kCrop) / 2 + dx);
            if (pb_template *t = image ? extract(a, image) : nullptr) out.push_back(t);
            pb_image_delete(image);
        }
    }
    return out;
}

// Totals for one factory over all its databases. The genuine and impostor counts are attempts,
// including those that returned an error or were not supported.
struct Tally {
    int genuine = 0, genuine_accepts = 0, impostor = 0, impostor_accepts = 0;
    int unsupported = 0;  // a verifier of the chain that cannot score yet
    double seconds = 0;
};

// The enrolled finger: one enrollment of the crops' templates into a multi-template.
pb_template *multitemplate_of(pb_algorithm *a, const std::vector<pb_template *> &templates) {
    pb_template *out = nullptr;
    // The count fits uint8_t because enroll_templates yields at most 20. EXPECT is used since
    // ASSERT cannot return from a non-void function; the caller stops on null instead.
    EXPECT_EQ(pb_algorithm_create_multitemplate(a, templates.data(), static_cast<uint8_t>(templates.size()), &out),
              PB_RC_OK);
    return out;
}

void verify_one(pb_algorithm *a, pb_template *enrolled, pb_template *query, bool genuine, Tally &tally) {
    int32_t decision = 0;
    const auto start = std::chrono::steady_clock::now();
    // The multi-template goes in as a list of one. Only this call is timed, so extraction and
    // enrollment stay out of the printed milliseconds.
    const pb_rc rc =
        pb_algorithm_verify_templates(a, &enrolled, 1, query, kLevel, &decision, nullptr, nullptr, nullptr);
    tally.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // An unsupported verifier is counted and later turns the test into a skip. Any other error
    // fails the test, but the run goes on.
    if (rc == PB_RC_NOT_SUPPORTED)
        tally.unsupported++;
    else
        EXPECT_EQ(rc, PB_RC_OK);
    (genuine ? tally.genuine : tally.impostor)++;
    // A nonzero decision means accepted, and it is read only when the call succeeded.
    if (rc == PB_RC_OK && decision) (genuine ? tally.genuine_accepts : tally.impostor_accepts)++;
}

TEST(AlgorithmVerifyPrints, NeoFactoriesAtLevel13) {
    if (halvo::test::fvc_dir().empty()) GTEST_SKIP() << "no FVC data";
#ifdef NDEBUG
    // At most 3 databases x 10 fingers x (5 genuine + 9 impostor) = 420 verifications per factory.
    const std::vector<std::string> dbs = {"FVC2002_DB1_B", "FVC2002_DB3_B", "FVC2000_DB2_B"};
    const int fingers = 10, enrolled_fingers = 10;
#else
    const std::vector<std::string> dbs = {"FVC2002_DB1_B"};
    // Two fingers are loaded though one is enrolled, because the second supplies the impostor
    // query.
    const int fingers = 2, enrolled_fingers = 1;
#endif
    bool unsupported = false;
    for (const Factory &f : kFactories) {
        pb_algorithm *a = f.create(nullptr);
        ASSERT_NE(a, nullptr) << f.name;
        Tally tally;
        for (const std::string &db : dbs) {
            // Extracted once per database and reused against each enrolled finger. Impressions 4
            // to 8 never overlap the enrolled 1 to 3. The queries are rebuilt for each factory, so
            // templates are used only with the algorithm that extracted them.
            std::vector<std::vector<pb_template *>> queries(fingers);  // impressions 4..8, centre crops
            for (int fi = 0; fi < fingers; fi++)
                for (int imp = 4; imp <= 8; imp++) {
                    GreyImage g;
                    if (!load(db, 101 + fi, imp, g)) continue;
                    pb_image *image = crop(g, (g.rows - kCrop) / 2, (g.cols - kCrop) / 2);
                    if (pb_template *t = image ? extract(a, image) : nullptr) queries[fi].push_back(t);
                    pb_image_delete(image);
                }
            for (int fi = 0; fi < enrolled_fingers; fi++) {
                std::vector<pb_template *> enrolled = enroll_templates(a, db, 101 + fi);
                if (enrolled.empty()) continue;
                pb_template *mt = multitemplate_of(a, enrolled);
                ASSERT_NE(mt, nullptr);
                for (pb_template *q : queries[fi]) verify_one(a, mt, q, true, tally);
                // Each other finger adds one impostor attempt, with its first query that could be
                // extracted.
                for (int other = 0; other < fingers; other++)
                    if (other != fi && !queries[other].empty()) verify_one(a, mt, queries[other][0], false, tally);
                pb_template_delete(mt);
                // The single templates still belong to this test after the multi-template is
                // built, so both are deleted.
                for (pb_template *t : enrolled) pb_template_delete(t);
            }
            for (auto &qs : queries)
                for (pb_template *t : qs) pb_template_delete(t);
        }
        const int n = tally.genuine + tally.impostor;
        // The accept counts are only reported, with no threshold asserted. The n check avoids
        // dividing by zero when nothing was verified.
        std::printf("%s: genuine %d/%d accepted, impostor %d/%d accepted, %.2f ms per verification\n", f.name,
                    tally.genuine_accepts, tally.genuine, tally.impostor_accepts, tally.impostor,
                    n ? 1000.0 * tally.seconds / n : 0.0);
        if (tally.unsupported) {
            std::printf("%s: %d verifications not supported by the chain's verifiers\n", f.name, tally.unsupported);
            unsupported = true;
        }
        pb_algorithm_delete(a);
    }
    // Skipping waits until here so that every factory has run and printed its figures.
    if (unsupported) GTEST_SKIP() << "a chain's verifiers cannot score yet";
}

// The algorithm's multi-template calls on real captures: a mixed list is verified with the
// plain template wrapped on the fly (the caller's list unchanged), and a verified query
// updates the enrolled finger.
TEST(AlgorithmVerifyPrints, MultiTemplateCreationAndUpdate) {
    if (halvo::test::fvc_dir().empty()) GTEST_SKIP() << "no FVC data";
    pb_algorithm *a = neo_square_s_speed_create(nullptr);
    ASSERT_NE(a, nullptr);
    const std::string db = "FVC2002_DB1_B";
    std::vector<pb_template *> crops;
    GreyImage g;
    ASSERT_TRUE(load(db, 101, 1, g));
    // Two rows of three crops. Against a centred crop, the rows sit at -20 and +40 and the columns
    // at -30, +20 and +70.
    for (int k = 0; k < 6; k++)
        if (pb_template *t = extract_at(a, g, g.rows / 2 - 100 + (k / 3) * 60, g.cols / 2 - 110 + (k % 3) * 50))
            crops.push_back(t);
    ASSERT_GE(crops.size(), 3u);
    pb_template *mt = nullptr;
    ASSERT_EQ(pb_algorithm_create_multitemplate(a, crops.data(), static_cast<uint8_t>(crops.size()), &mt), PB_RC_OK);
    ASSERT_NE(mt, nullptr);
    EXPECT_EQ(pb_template_get_type(mt), PB_TEMPLATE_TYPE_MULTI);

    // From here g holds impression 2, which the image crop further down relies on to match the
    // query.
    ASSERT_TRUE(load(db, 101, 2, g));
    pb_template *query = extract_at(a, g, (g.rows - kCrop) / 2, (g.cols - kCrop) / 2);
    ASSERT_NE(query, nullptr);
    pb_template *list[2] = {crops[0], mt};
    // A copy of the bytes, so that a change made in place shows up as well as a swapped pointer.
    const std::vector<uint8_t> before(pb_template_get_data(crops[0]),
                                      pb_template_get_data(crops[0]) + pb_template_get_data_size(crops[0]));
    pb_match_result *result = nullptr;
    ASSERT_EQ(pb_algorithm_verify_templates_ex(a, list, 2, query, kLevel, &result), PB_RC_OK);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(list[0], crops[0]);
    EXPECT_EQ(std::vector<uint8_t>(pb_template_get_data(crops[0]),
                                   pb_template_get_data(crops[0]) + pb_template_get_data_size(crops[0])),
              before);
    std::printf("mixed list: decision %d at template %d, similarity %u\n", result->decision,
                result->matching_template_index, result->similarity);

    // From the image, extracted link by link as the chain needs it: the same decision, and
    // the query template comes back.
    pb_image *image = crop(g, (g.rows - kCrop) / 2, (g.cols - kCrop) / 2);
    int32_t from_template = 0, from_image = 0;
    pb_template *extracted = nullptr;
    // Both calls use the multi-template alone, so their decisions are comparable with each other
    // and not with the mixed list's.
    ASSERT_EQ(pb_algorithm_verify_templates(a, &mt, 1, query, kLevel, &from_template, nullptr, nullptr, nullptr),
              PB_RC_OK);
    ASSERT_EQ(pb_algorithm_verify_image(a, &mt, 1, image, kLevel, &from_image, nullptr, nullptr, nullptr, &extracted),
              PB_RC_OK);
    EXPECT_EQ(from_image, from_template);
    // The extracted template is expected back exactly when the image was accepted.
    EXPECT_EQ(extracted != nullptr, from_image != 0);
    pb_template_delete(extracted);
    pb_image_delete(image);

    pb_template *updated = nullptr;
    // The update works from the match result of the mixed-list verification, so result has to stay
    // alive until here.
    EXPECT_EQ(pb_algorithm_update_multitemplate_ex(a, mt, result, &updated), PB_RC_OK);
    ASSERT_NE(updated, nullptr);  // written back whether or not the query was kept
    EXPECT_EQ(pb_template_get_type(updated), PB_TEMPLATE_TYPE_MULTI);
    // Starts as a non-null marker that is no real template, so the delete below depends on the
    // call overwriting it.
    pb_template *again = reinterpret_cast<pb_template *>(0x1);
    EXPECT_EQ(pb_algorithm_update_multitemplate(a, updated, &query, 1, &again), PB_RC_OK);
    pb_template_delete(again);

    pb_template_delete(updated);
    pb_match_result_delete(result);
    pb_template_delete(query);
    pb_template_delete(mt);
    for (pb_template *t : crops) pb_template_delete(t);
    pb_algorithm_delete(a);
}

}  // namespace
