/*
 * Exercises the algorithm object, its chain of links and the extraction that runs through them,
 * with fake extractors and preprocessors standing in for real ones. The fakes write what they see
 * into file-level globals, and the tests compare those records and the resulting template with
 * what the chain should have caused. Chains are built first and then handed to the algorithm,
 * which owns them only if its creation succeeds. A session holds one algorithm at a time, so a
 * test that needs another chain on the same session deletes the first algorithm before making the
 * next. Several tests also count live allocations or make single allocations fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../detail/pb_algorithm_record.h"
#include "halvo_test_alloc.h"
#include "pb_algorithm.h"
#include "pb_finger.h"
#include "pb_generic_template.h"
#include "pb_image.h"
#include "pb_session.h"
#include "pb_template.h"
#include "pb_template_convert.h"

namespace {

// ---------------------------------------------------------------------------------------
// Fake extractors: each records its calls and makes a small template of the asked type.

struct ExtractCall {
    // The template argument of the fake that ran, which tells apart two links that ask for the
    // same type.
    int extractor;
    int32_t type;
    pb_image *image;
    int32_t image_refs;  // references on the image while the extractor runs
    // Taken on entry, before this extractor can give the pixels away, so false would mean that an
    // earlier one had taken them.
    bool had_pixels;
};

// Filled in call order, so the index is the order of extraction. The fixture empties it before
// each test; a test that extracts several times clears it again where it counts calls.
std::vector<ExtractCall> g_calls;
pb_rc g_fail_rc;              // result of the extractor that is told to fail
// The fakes have ids from 1 to 4, so -1 matches none of them and every extractor succeeds.
int g_failing = -1;           // id of that extractor
bool g_take_pixels = false;   // extractors give up a weak image's pixels after use, as the real ones do
// Stays 0 when no extractor ran out, which works because the ids start at 1. The out-of-memory
// test sets it back to 0 before each extraction.
int g_extractor_ran_out = 0;  // id of an extractor that could not allocate its template

// The callback signature has no room for user data, so the id is a template argument: each
// instantiation is a separate function that knows which extractor it plays.
template <int Id>
pb_rc fake_extract(pb_session *, pb_image *image, pb_finger *finger, int32_t type, pb_template **out) {
    // The extractions in these tests pass a null finger, so this shows that the algorithm supplies
    // one of its own to the extractor.
    EXPECT_NE(finger, nullptr);
    // Recorded before anything is released or refused, so the entry shows the image as the
    // algorithm handed it over, and a failing call is counted too.
    g_calls.push_back({Id, type, image, pb_image_get_num_refs(image), image->pixels != nullptr});
    if (g_take_pixels) pb_image_mr_release(image, nullptr);  // refused unless the image is weak and held once
    // Returns without touching the out pointer, so whatever an earlier link produced has to
    // survive in the caller's hands.
    if (Id == g_failing) return g_fail_rc;
    // The first two bytes name the maker and the type. Extractor 2 asked for type 77 writes 2, 77,
    // 0xA5, 0x5A, which lets a test prove whose part sits in a container.
    const uint8_t bytes[4] = {static_cast<uint8_t>(Id), static_cast<uint8_t>(type), 0xA5, 0x5A};
    *out = pb_template_create(type, bytes, sizeof(bytes));
    // Lets the out-of-memory test tell a template that could not be allocated from a merge that
    // failed afterwards.
    if (!*out) g_extractor_ran_out = Id;
    return *out ? PB_RC_OK : PB_RC_NO_MEMORY;
}

// Preferred size: extractor Id wants Id * 100 dpi and says so in the other outputs.
template <int Id>
void fake_pref(pb_session *, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t *vres, uint16_t *hres, uint16_t *rows,
               uint16_t *cols) {
    *vres = static_cast<uint16_t>(Id == 3 ? 200 : Id * 100);  // 3 ties with 2
    *hres = static_cast<uint16_t>(Id);
    *rows = static_cast<uint16_t>(10 + Id);
    *cols = static_cast<uint16_t>(20 + Id);
}

const pb_extractorI kExtractor1 = {fake_extract<1>, fake_pref<1>};
const pb_extractorI kExtractor2 = {fake_extract<2>, fake_pref<2>};
const pb_extractorI kExtractor3 = {fake_extract<3>, fake_pref<3>};
// Extracts like the others but has no preferred-size callback, so the size query must step over
// it.
const pb_extractorI kNoPref = {fake_extract<4>, nullptr};
// The two verifiers have the same contents and are told apart by address alone. make_chain puts
// the second on the final link, which reveals the link an algorithm takes its verifier from.
const pb_verifierI kVerifier = {nullptr, nullptr};
const pb_verifierI kLastVerifier = {nullptr, nullptr};

// Preprocessor: a copy of the image, recorded.
std::vector<pb_image *> g_preprocessed_inputs;
// Hands back a new image and leaves its input alone, so the pipeline has an additional image to
// release after every step.
pb_rc fake_preprocess(pb_session *, pb_image *image, pb_image **out) {
    // The pointer is kept for comparison only; the image may be gone by the time a test looks at
    // it.
    g_preprocessed_inputs.push_back(image);
    *out = pb_image_create(pb_image_get_rows(image), pb_image_get_cols(image), pb_image_get_vertical_resolution(image),
                           pb_image_get_horizontal_resolution(image), pb_image_get_pixels(image),
                           pb_image_get_impression_type(image));
    return *out ? PB_RC_OK : PB_RC_NO_MEMORY;
}
pb_rc failing_preprocess(pb_session *, pb_image *, pb_image **) { return PB_RC_FAILED; }
const pb_preprocessor kCopy = {fake_preprocess};
const pb_preprocessor kFail = {failing_preprocess};
// Lists end with a null entry. Two copying steps create an intermediate image between them, which
// the leak count would expose if it were not released.
const pb_preprocessor *const kCopyTwice[] = {&kCopy, &kCopy, nullptr};
// The failure comes after the first step has already made an image, so the error path has
// something to clean up.
const pb_preprocessor *const kCopyThenFail[] = {&kCopy, &kFail, nullptr};

struct LinkDesc {
    const pb_extractorI *extractor;
    int32_t type;
    // Null means no preprocessing, which lets most links be written as just an extractor and a
    // type.
    pb_preprocessor_list preprocessors = nullptr;
};

// Gives either a complete chain or null with nothing left allocated. An appended link belongs to
// the chain, so deleting the chain is enough to release the links added so far.
pb_algorithm_chain *make_chain(std::initializer_list<LinkDesc> links) {
    pb_algorithm_chain *chain = pb_algorithm_chain_create();
    if (!chain) return nullptr;
    for (const LinkDesc &l : links) {
        // The elements of an initializer list are contiguous, so comparing addresses finds the
        // final one. With an empty list the loop body never runs and the end pointer is not
        // stepped back.
        const bool last = &l == links.end() - 1;
        pb_algorithm_link *link = pb_algorithm_link_create(l.extractor, l.type, l.type, l.preprocessors, &kVerifier,
                                                           last ? &kLastVerifier : &kVerifier, 0, 0);
        if (!link) {
            pb_algorithm_chain_delete(chain);
            return nullptr;
        }
        pb_algorithm_chain_append_link(chain, link);
    }
    return chain;
}

constexpr int32_t kOn[] = {0, 1, 2};
// Feature 1 is on through kOn but missing here, which provides a feature that must refuse to
// change.
constexpr int32_t kMutable[] = {0, 2};

// Template type 78, sensor type 1 and sensor size 4 are fixed here, so tests vary only the links.
// A null session makes the algorithm create its own.
pb_algorithm *make_algorithm(pb_session *session, std::initializer_list<LinkDesc> links) {
    pb_algorithm_chain *chain = make_chain(links);
    if (!chain) return nullptr;
    pb_algorithm *a = pb_algorithm_create(session, chain, 78, 1, 4, kOn, 3, kMutable, 2, nullptr);
    // A failed creation leaves the chain with the caller, so it has to be deleted here; after a
    // success the algorithm releases it.
    if (!a) pb_algorithm_chain_delete(chain);
    return a;
}

// Holds 16 rows of 12 pixels, 192 bytes. The fakes never look at the values, so they stay zero.
uint8_t g_pixels[16 * 12];

pb_image *make_image() { return pb_image_create(16, 12, 500, 500, g_pixels, 0); }

// Owns the session, image, algorithm and template of a test. A test that releases one of them
// early must set the member to null or give it a new object, because TearDown deletes whatever the
// members still point to.
class AlgorithmExtract : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        g_preprocessed_inputs.clear();
        // This alone disarms the failing extractor: g_fail_rc is read only when g_failing names a
        // fake, so it needs no reset.
        g_failing = -1;
        g_take_pixels = false;
        session = pb_session_create();
        ASSERT_NE(session, nullptr);
        // The session's property list exists before any leak count starts.
        ASSERT_EQ(pb_session_set_int(session, "test.unrelated", 1), PB_RC_OK);
        image = make_image();
        ASSERT_NE(image, nullptr);
    }
    void TearDown() override {
        pb_template_delete(templ);
        // The algorithm goes before the session because its deletion removes its keys from that
        // session, which must still exist.
        pb_algorithm_delete(algorithm);
        pb_image_delete(image);
        pb_session_delete(session);
    }
    pb_session *session = nullptr;
    pb_image *image = nullptr;
    pb_algorithm *algorithm = nullptr;
    pb_template *templ = nullptr;
};

// Types the template holds, checked through the container when it is one.
bool holds(pb_template *t, int32_t type) { return pb_template_is_compatible(t, type) == 1; }

// ---------------------------------------------------------------------------------------
// Creation, keys and features.

const char *const kKeys[] = {"pb.algorithm.sensor_type", "pb.algorithm.sensor_size", "pb.algorithm.360",
                             "pb.ehm.spectral_fullsearch", "pb.ehm.spectral_increase_hr_search_range"};

TEST(AlgorithmCreate, WritesItsKeysAndClearsThemOnDelete) {
    pb_session *session = pb_session_create();
    ASSERT_NE(session, nullptr);
    // The algorithm's values replace what the caller had put there.
    ASSERT_EQ(pb_session_set_int(session, "pb.algorithm.360", 7), PB_RC_OK);
    // Feature 0 is left out of the enabled set although it may be changed, so its key must be
    // written as 0 and not merely skipped.
    const int32_t on[] = {1, 2};
    const int32_t mut[] = {0};
    pb_algorithm_chain *chain = make_chain({{&kExtractor1, 1}});
    pb_algorithm *a = pb_algorithm_create(session, chain, 74, 1, 6, on, 2, mut, 1, nullptr);
    ASSERT_NE(a, nullptr);
    // In the order of kKeys: sensor type 1, size 6, then features 0, 1 and 2. Only 1 and 2 are
    // enabled, so the first feature key drops from the caller's 7 to 0.
    const int32_t expected[] = {1, 6, 0, 1, 1};
    for (size_t i = 0; i < 5; i++) EXPECT_EQ(pb_session_get_int(session, kKeys[i], -1), expected[i]) << kKeys[i];

    EXPECT_EQ(pb_algorithm_get_session(a), session);
    EXPECT_EQ(pb_algorithm_get_algorithm_chain(a), chain);
    EXPECT_EQ(pb_algorithm_get_template_type(a), 74);
    EXPECT_EQ(pb_algorithm_get_sensor_type(a), 1);
    EXPECT_EQ(pb_algorithm_get_sensor_size(a), 6);
    EXPECT_EQ(pb_session_get_algorithm(session), a);
    EXPECT_EQ(pb_algorithm_get_vermodels(a), nullptr);
    EXPECT_EQ(pb_algorithm_get_ppmodel(a), nullptr);

    // One algorithm per session; the slot frees when it goes.
    pb_algorithm_chain *second = make_chain({{&kExtractor1, 1}});
    // The refused call leaves the second chain with the caller, which is why the same chain can be
    // used again below once the session is free.
    EXPECT_EQ(pb_algorithm_create(session, second, 74, 1, 6, on, 2, mut, 1, nullptr), nullptr);
    // With two references held, the first delete only drops one, and the keys must still be
    // readable; the second delete ends the algorithm.
    pb_algorithm_retain(a);
    pb_algorithm_delete(a);
    EXPECT_EQ(pb_session_get_int(session, "pb.algorithm.sensor_size", -1), 6) << "still referenced";
    pb_algorithm_delete(a);
    // The default -1 comes back only when a key is absent. That includes the key the caller had
    // set to 7: the old value is not restored.
    for (const char *key : kKeys) EXPECT_EQ(pb_session_get_int(session, key, -1), -1) << key;
    EXPECT_EQ(pb_session_get_algorithm(session), nullptr);

    pb_algorithm *again = pb_algorithm_create(session, second, 74, 1, 6, on, 2, mut, 1, nullptr);
    ASSERT_NE(again, nullptr);
    pb_algorithm_delete(again);
    pb_session_delete(session);
}

TEST(AlgorithmCreate, OwnSessionLeavesNothingBehind) {
    // Set up before the algorithm is made, so the allocations of its private session are part of
    // the count that must return to zero.
    halvo::test::AllocHook hook;
    pb_algorithm *a = make_algorithm(nullptr, {{&kExtractor1, 1}});
    ASSERT_NE(a, nullptr);
    ASSERT_NE(pb_algorithm_get_session(a), nullptr);
    EXPECT_EQ(pb_session_get_int(pb_algorithm_get_session(a), "pb.algorithm.sensor_size", -1), 4);
    pb_algorithm_delete(a);
    EXPECT_EQ(hook.live(), 0) << "a session made for the algorithm goes with it";
}

TEST(AlgorithmCreate, NoMemoryAnywhereLeavesNoTrace) {
    // Lives across all the runs, so a trace left by one failed creation, such as an occupied
    // algorithm slot, would spoil the runs that follow.
    pb_session *session = pb_session_create();
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(pb_session_set_int(session, "test.unrelated", 1), PB_RC_OK);
    // Only one allocation of each run fails; each step's result follows from whether that
    // allocation was one of its own.
    halvo::test::for_each_allocation_failure([&](halvo::test::AllocHook &hook) {
        // The first pass uses the shared session and the second lets the algorithm make its own.
        // The single failing allocation falls into one pass at most, so the other pass must work
        // normally.
        for (pb_session *s : {session, static_cast<pb_session *>(nullptr)}) {
            // The failure count only grows, so each step compares it with a value read just before
            // that step.
            long before = hook.failures();
            pb_algorithm_chain *chain = make_chain({{&kExtractor1, 1}, {&kExtractor2, 77}});
            EXPECT_EQ(chain == nullptr, hook.failures() > before);
            if (!chain) continue;
            before = hook.failures();
            pb_algorithm *a = pb_algorithm_create(s, chain, 78, 1, 4, kOn, 3, kMutable, 2, nullptr);
            EXPECT_EQ(a == nullptr, hook.failures() > before);
            if (!a) {
                pb_algorithm_chain_delete(chain);  // still the caller's
                EXPECT_EQ(pb_session_get_algorithm(session), nullptr);
                continue;
            }
            // A created algorithm always mirrors its state.
            EXPECT_EQ(pb_session_get_int(pb_algorithm_get_session(a), "pb.ehm.spectral_fullsearch", -1), 1);
            // A state change either reaches the key or does not happen.
            before = hook.failures();
            const pb_rc rc = pb_algorithm_set_feature_state(a, 2, 0);
            EXPECT_EQ(rc, hook.failures() > before ? PB_RC_NO_MEMORY : PB_RC_OK);
            // Feature 2 starts enabled through kOn. A refused change must therefore leave 1, an
            // accepted one gives 0, and the session key has to agree in both cases.
            EXPECT_EQ(pb_algorithm_get_feature_state(a, 2), rc == PB_RC_OK ? 0 : 1);
            EXPECT_EQ(pb_algorithm_get_feature_state(a, 2),
                      pb_session_get_int(pb_algorithm_get_session(a), "pb.ehm.spectral_increase_hr_search_range", -1));
            before = hook.failures();
            pb_image *image = make_image();
            EXPECT_EQ(image == nullptr, hook.failures() > before);
            if (image) {
                // An extractor that runs out gives its own 9, a failed merge of the two types
                // into one container 17; the out template keeps what the first link built.
                pb_template *t = nullptr;
                before = hook.failures();
                g_extractor_ran_out = 0;
                const pb_rc extracted = pb_algorithm_extract_template(a, image, nullptr, &t);
                const bool failed = hook.failures() > before;
                EXPECT_EQ(extracted, !failed ? PB_RC_OK : g_extractor_ran_out ? PB_RC_NO_MEMORY : PB_RC_NOT_SUPPORTED);
                // Without a failure the two types end in a container of type 84. If extractor 1
                // ran out there is no template, written as 0; if extractor 2 or the merge failed,
                // the plain type 1 template of the first link remains.
                const int32_t type = !failed ? 84 : g_extractor_ran_out == 1 ? 0 : 1;
                EXPECT_EQ(t ? pb_template_get_type(t) : 0, type);
                pb_template_delete(t);
            }
            pb_image_delete(image);
            pb_algorithm_delete(a);
        }
    });
    pb_session_delete(session);
}

TEST(AlgorithmFeatures, OnlyMutableFeaturesChange) {
    pb_session *session = pb_session_create();
    pb_algorithm *a = make_algorithm(session, {{&kExtractor1, 1}});
    ASSERT_NE(a, nullptr);
    struct Case {
        int32_t feature;
        int32_t state;
        pb_rc rc;
        // A null key marks a feature number that does not exist, for which only the result code is
        // checked.
        const char *key;
        int32_t key_value;
    } cases[] = {
        {1, 0, PB_RC_FAILED, "pb.ehm.spectral_fullsearch", 1},  // not mutable: stays 1
        {0, 1, PB_RC_OK, "pb.algorithm.360", 1},
        {2, 0, PB_RC_OK, "pb.ehm.spectral_increase_hr_search_range", 0},
        {3, 1, PB_RC_FAILED, nullptr, 0},
        {-1, 1, PB_RC_FAILED, nullptr, 0},
    };
    // The cases share one algorithm and run in order. Feature 0 is already on when it is set to 1,
    // so a change to the same value must be accepted as well.
    for (const Case &c : cases) {
        EXPECT_EQ(pb_algorithm_set_feature_state(a, c.feature, c.state), c.rc) << c.feature;
        if (c.key) {
            EXPECT_EQ(pb_session_get_int(session, c.key, -1), c.key_value) << c.key;
            EXPECT_EQ(pb_algorithm_get_feature_state(a, c.feature), c.key_value);
        }
    }
    EXPECT_EQ(pb_algorithm_feature_is_mutable(a, 0), 1);
    EXPECT_EQ(pb_algorithm_feature_is_mutable(a, 1), 0);
    // An unknown feature counts as not mutable; the query has no separate error value for it.
    EXPECT_EQ(pb_algorithm_feature_is_mutable(a, 5), 0);
    pb_algorithm_delete(a);
    pb_session_delete(session);
}

TEST(AlgorithmAccessors, LinksConfigAndCallbacks) {
    pb_algorithm_config config;
    pb_algorithm_default_config(&config);
    config.max_templates = 40;
    // The middle link has no extractor but still counts as a link and keeps its index.
    pb_algorithm_chain *chain = make_chain({{&kExtractor1, 1}, {nullptr, 1}, {&kExtractor2, 77}});
    pb_algorithm *a = pb_algorithm_create(nullptr, chain, 78, 1, 4, kOn, 3, kMutable, 2, &config);
    ASSERT_NE(a, nullptr);
    // Changing the caller's structure after creation must not reach the algorithm, which still
    // reports 40.
    config.max_templates = 1;
    EXPECT_EQ(pb_algorithm_get_config(a)->max_templates, 40) << "a private copy";
    // The returned pointer leads to the algorithm's own configuration and is writable, so a change
    // made through it lasts.
    pb_algorithm_get_config(a)->enroll_captures = 5;
    EXPECT_EQ(pb_algorithm_get_config(a)->enroll_captures, 5);

    EXPECT_EQ(pb_algorithm_get_nbr_of_links(a), 3);
    EXPECT_EQ(pb_algorithm_get_link_at_index(a, -1), nullptr);
    EXPECT_EQ(pb_algorithm_get_link_at_index(a, 3), nullptr);
    EXPECT_EQ(pb_algorithm_get_link_at_index(a, 0), pb_algorithm_chain_get_first_link(chain));
    EXPECT_EQ(pb_algorithm_link_get_extractor(pb_algorithm_get_link_at_index(a, 2)), &kExtractor2);
    EXPECT_EQ(pb_algorithm_get_verifier(a), &kLastVerifier);

    // The getters return these very addresses, so the algorithm keeps pointers to the caller's
    // objects. Both locals stay alive until after the algorithm is deleted.
    const pb_vermodel *const list[] = {nullptr};
    int model = 0;
    pb_algorithm_set_vermodels(a, list);
    pb_algorithm_set_ppmodel(a, &model);
    EXPECT_EQ(pb_algorithm_get_vermodels(a), list);
    EXPECT_EQ(pb_algorithm_get_ppmodel(a), &model);

    // The setting is also mirrored into the session, under a key without the usual prefix.
    EXPECT_EQ(pb_algorithm_set_slice_rows(a, 48), PB_RC_OK);
    EXPECT_EQ(pb_algorithm_get_slice_rows(a), 48);
    EXPECT_EQ(pb_session_get_int(pb_algorithm_get_session(a), "slice_rows", -1), 48);

    // A replacement pair is installed entry by entry; absent entries get the defaults.
    pb_algorithm_callbacks defaults;
    ASSERT_EQ(get_default_algorithm_override(&defaults), &defaults);
    // A lambda without captures converts to a plain function pointer, which is what the callback
    // pair stores. The second entry is null to show that it falls back to the default.
    const pb_algorithm_callbacks mine = {[](pb_algorithm *, pb_template *const *, uint8_t, pb_template *, pb_image *,
                                            int32_t, pb_match_result *) -> pb_rc { return PB_RC_OK; },
                                         nullptr};
    pb_algorithm_override(a, &mine);
    EXPECT_EQ(a->callbacks.chain_match, mine.chain_match);
    EXPECT_EQ(a->callbacks.raw_similarity_score, defaults.raw_similarity_score);
    pb_algorithm_override(a, nullptr);
    EXPECT_EQ(a->callbacks.chain_match, defaults.chain_match);
    pb_algorithm_delete(a);

    EXPECT_EQ(pb_algorithm_get_vermodels(nullptr), nullptr);
    EXPECT_EQ(pb_algorithm_get_ppmodel(nullptr), nullptr);
    EXPECT_EQ(pb_algorithm_get_verifier(nullptr), nullptr);
    pb_algorithm_delete(nullptr);
}

TEST(AlgorithmAccessors, EmptyChainHasNoVerifier) {
    pb_algorithm *a = make_algorithm(nullptr, {});
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(pb_algorithm_get_verifier(a), nullptr);
    EXPECT_EQ(pb_algorithm_get_link_at_index(a, 0), nullptr);
    pb_algorithm_delete(a);
}

// ---------------------------------------------------------------------------------------
// Extraction through a chain of fake extractors.

TEST_F(AlgorithmExtract, LinksRunInOrderAndSharedTypesRunOnce) {
    // The neo shape: two minutiae links of one type (67), a verification-only link, then a
    // spectral link (77).
    algorithm = make_algorithm(session, {{&kExtractor1, 67}, {&kExtractor1, 67}, {nullptr, 67}, {&kExtractor2, 77}});
    ASSERT_NE(algorithm, nullptr);
    ASSERT_EQ(pb_algorithm_extract_template(algorithm, image, nullptr, &templ), PB_RC_OK);
    // Four links lead to two calls: the second link's type 67 is already there, and the third has
    // no extractor and compares that same type.
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].extractor, 1);
    EXPECT_EQ(g_calls[0].type, 67);
    EXPECT_EQ(g_calls[1].extractor, 2);
    EXPECT_EQ(g_calls[1].type, 77);
    EXPECT_EQ(g_calls[0].image, image) << "no preprocessors: the caller's image itself";

    // One type-84 container with both parts, each the bytes its extractor made.
    ASSERT_NE(templ, nullptr);
    EXPECT_EQ(pb_template_get_type(templ), PB_TEMPLATE_TYPE_GENERIC);
    for (const auto &[type, maker] : {std::pair{67, 1}, std::pair{77, 2}}) {
        const uint8_t *data = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(pb_template_generic_extract(templ, type, &data, &size), PB_RC_OK) << type;
        ASSERT_EQ(size, 4u);
        EXPECT_EQ(data[0], maker);
        EXPECT_EQ(data[1], type);
    }
}

TEST_F(AlgorithmExtract, OneTypeGivesThePlainTemplate) {
    algorithm = make_algorithm(session, {{&kExtractor1, 3}, {nullptr, 3}});
    ASSERT_NE(algorithm, nullptr);
    ASSERT_EQ(pb_algorithm_extract_template(algorithm, image, nullptr, &templ), PB_RC_OK);
    ASSERT_NE(templ, nullptr);
    // A single extracted type is handed out as it is, without the type 84 container around it.
    EXPECT_EQ(pb_template_get_type(templ), 3);
    EXPECT_EQ(pb_template_get_data_size(templ), 4u);
}

TEST_F(AlgorithmExtract, Failures) {
    // A non-null value that is not a template. It must be overwritten without being read or
    // released, which shows that extraction does not free what the out pointer held before.
    pb_template *sentinel = reinterpret_cast<pb_template *>(&g_pixels);
    templ = sentinel;
    algorithm = make_algorithm(session, {{&kExtractor1, 1}});
    ASSERT_NE(algorithm, nullptr);
    EXPECT_EQ(pb_algorithm_extract_template(algorithm, nullptr, nullptr, &templ), PB_RC_BAD_ARGUMENT);
    EXPECT_EQ(templ, nullptr) << "cleared first";
    EXPECT_EQ(pb_algorithm_extract_template(nullptr, image, nullptr, &templ), PB_RC_BAD_ARGUMENT);
    EXPECT_EQ(pb_algorithm_extract_template(algorithm, image, nullptr, nullptr), PB_RC_BAD_ARGUMENT);
    EXPECT_EQ(pb_algorithm_extract_template_ex(algorithm, image, nullptr, nullptr), PB_RC_BAD_ARGUMENT);
    pb_algorithm_delete(algorithm);

    algorithm = make_algorithm(session, {});
    ASSERT_NE(algorithm, nullptr);
    EXPECT_EQ(pb_algorithm_extract_template(algorithm, image, nullptr, &templ), PB_RC_NOT_SUPPORTED);
    EXPECT_EQ(templ, nullptr);
    pb_algorithm_delete(algorithm);

    // The first link with work to do has no extractor.
    algorithm = make_algorithm(session, {{nullptr, 1}, {&kExtractor1, 1}});
    ASSERT_NE(algorithm, nullptr);
    EXPECT_EQ(pb_algorithm_extract_template(algorithm, image, nullptr, &templ), PB_RC_BAD_ARGUMENT);
    EXPECT_EQ(templ, nullptr);
    EXPECT_TRUE(g_calls.empty());
    pb_algorithm_delete(algorithm);

    // An extractor failing: its code, and the earlier links' template stays.
    algorithm = make_algorithm(session, {{&kExtractor1, 1}, {&kExtractor2, 77}, {&kExtractor3, 3}});
    ASSERT_NE(algorithm, nullptr);
    // The code 4 is arbitrary and has to come back unchanged. The third link would succeed, so
    // only the stop at the second explains its absence from the calls.
    g_failing = 2;
    g_fail_rc = 4;
    EXPECT_EQ(pb_algorithm_extract_template(algorithm, image, nullptr, &templ), 4);
    ASSERT_NE(templ, nullptr);
    EXPECT_EQ(pb_template_get_type(templ), 1);
    EXPECT_EQ(g_calls.size(), 2u) << "extraction stops at the failing link";
}

TEST_F(AlgorithmExtract, ExCompletesAStartingTemplate) {
    algorithm = make_algorithm(session, {{&kExtractor1, 1}, {&kExtractor2, 77}});
    ASSERT_NE(algorithm, nullptr);
    // Three bytes, where the fakes write four, so the size alone shows whether the starting part
    // was kept or extracted again.
    const uint8_t bytes[3] = {9, 9, 9};
    templ = pb_template_create(1, bytes, sizeof(bytes));
    ASSERT_NE(templ, nullptr);
    ASSERT_EQ(pb_algorithm_extract_template_ex(algorithm, image, nullptr, &templ), PB_RC_OK);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].type, 77);
    const uint8_t *data = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(pb_template_generic_extract(templ, 1, &data, &size), PB_RC_OK);
    EXPECT_EQ(size, 3u) << "the starting template's part is kept";

    // Everything already there: same template, no extraction.
    pb_template *before = templ;
    g_calls.clear();
    ASSERT_EQ(pb_algorithm_extract_template_ex(algorithm, image, nullptr, &templ), PB_RC_OK);
    EXPECT_EQ(templ, before);
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(AlgorithmExtract, WeakImageKeptAliveForLaterExtractors) {
    // A weak image whose pixels an extractor gives up after use when it holds the only
    // reference.
    pb_image *weak = make_image();
    ASSERT_NE(weak, nullptr);
    pb_image_mr_weak(weak);
    g_take_pixels = true;
    // The links without an extractor show that only later links with extraction work keep the
    // image held: the last one needs no pixels, so it must not prolong the extra reference.
    algorithm = make_algorithm(session, {{&kExtractor1, 1}, {nullptr, 1}, {&kExtractor2, 77}, {nullptr, 77}});
    ASSERT_NE(algorithm, nullptr);
    ASSERT_EQ(pb_algorithm_extract_template(algorithm, weak, nullptr, &templ), PB_RC_OK);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].image_refs, 2) << "an extra reference while a later link needs the pixels";
    EXPECT_TRUE(g_calls[1].had_pixels) << "the first extractor could not take them";
    EXPECT_EQ(g_calls[1].image_refs, 1) << "the last extractor may take the pixels over";
    EXPECT_EQ(weak->pixels, nullptr) << "and did";
    EXPECT_EQ(pb_image_get_num_refs(weak), 1);
    pb_image_delete(weak);
    g_take_pixels = false;

    // A strong image is passed as it is.
    g_calls.clear();
    // The next extraction sets the out pointer to null without releasing it, so the earlier
    // template has to be deleted here.
    pb_template_delete(templ);
    templ = nullptr;
    ASSERT_EQ(pb_algorithm_extract_template(algorithm, image, nullptr, &templ), PB_RC_OK);
    EXPECT_EQ(g_calls[0].image_refs, 1);
}

TEST_F(AlgorithmExtract, PreprocessorsWorkOnAViewAndTheirResultIsReleased) {
    // Starts after the fixture has made its session and image, so these are outside the live
    // count.
    halvo::test::AllocHook hook;
    algorithm = make_algorithm(session, {{&kExtractor1, 1}, {&kExtractor2, 77, kCopyTwice}});
    ASSERT_NE(algorithm, nullptr);
    ASSERT_EQ(pb_algorithm_extract_template(algorithm, image, nullptr, &templ), PB_RC_OK);
    ASSERT_EQ(g_calls.size(), 2u);
    ASSERT_EQ(g_preprocessed_inputs.size(), 2u);
    EXPECT_NE(g_preprocessed_inputs[0], image) << "a memory-reference view, not the caller's image";
    EXPECT_NE(g_calls[1].image, image);
    // The preprocessed image is held once while the extractor runs, so nothing besides the
    // extraction keeps it alive.
    EXPECT_EQ(g_calls[1].image_refs, 1);
    EXPECT_EQ(pb_image_get_num_refs(image), 1);
    // Released by hand so that the live count shows leaks alone, and set to null so that TearDown
    // does not delete it a second time.
    pb_template_delete(templ);
    templ = nullptr;
    pb_algorithm_delete(algorithm);
    algorithm = nullptr;
    EXPECT_EQ(hook.live(), 0);

    // A preprocessor failing leaves no image: 9, and the first link's template stays.
    algorithm = make_algorithm(session, {{&kExtractor1, 1}, {&kExtractor2, 77, kCopyThenFail}});
    ASSERT_NE(algorithm, nullptr);
    g_calls.clear();
    // The preprocessor's own PB_RC_FAILED is not passed on; the caller sees only that no image
    // came out.
    EXPECT_EQ(pb_algorithm_extract_template(algorithm, image, nullptr, &templ), PB_RC_NO_MEMORY);
    EXPECT_EQ(g_calls.size(), 1u);
    ASSERT_NE(templ, nullptr);
    EXPECT_EQ(pb_template_get_type(templ), 1);
    pb_template_delete(templ);
    templ = nullptr;
    pb_algorithm_delete(algorithm);
    algorithm = nullptr;
    EXPECT_EQ(hook.live(), 0);
}

TEST_F(AlgorithmExtract, HelperForOneLink) {
    algorithm = make_algorithm(session, {{&kExtractor1, 1}, {nullptr, 1}, {&kExtractor2, 77}});
    ASSERT_NE(algorithm, nullptr);
    pb_algorithm_chain *chain = pb_algorithm_get_algorithm_chain(algorithm);
    const pb_algorithm_link *first = pb_algorithm_get_link_at_index(algorithm, 0);
    const pb_algorithm_link *verify_only = pb_algorithm_get_link_at_index(algorithm, 1);
    const pb_algorithm_link *third = pb_algorithm_get_link_at_index(algorithm, 2);

    EXPECT_EQ(pb_algorithm_helper_extract_link(session, first, chain, nullptr, nullptr, &templ), PB_RC_OK);
    EXPECT_EQ(templ, nullptr) << "no image: nothing to do";
    // With no template yet, a link that cannot extract has nothing to work with and is refused.
    EXPECT_EQ(pb_algorithm_helper_extract_link(session, verify_only, chain, image, nullptr, &templ),
              PB_RC_BAD_ARGUMENT);
    // Lazily, link by link, as the multi-template verifier does.
    ASSERT_EQ(pb_algorithm_helper_extract_link(session, third, chain, image, nullptr, &templ), PB_RC_OK);
    EXPECT_EQ(pb_template_get_type(templ), 77);
    // The same link is accepted once a template exists, although its own type 1 is still missing
    // at this point: the template holds only type 77.
    EXPECT_EQ(pb_algorithm_helper_extract_link(session, verify_only, chain, image, nullptr, &templ), PB_RC_OK);
    // Works against the chain order: type 1 is added to a template that began as plain type 77,
    // and both parts must be present afterwards.
    ASSERT_EQ(pb_algorithm_helper_extract_link(session, first, chain, image, nullptr, &templ), PB_RC_OK);
    EXPECT_TRUE(holds(templ, 1));
    EXPECT_TRUE(holds(templ, 77));
    g_calls.clear();
    EXPECT_EQ(pb_algorithm_helper_extract_link(session, first, chain, image, nullptr, &templ), PB_RC_OK);
    EXPECT_TRUE(g_calls.empty()) << "already provided";
}

// ---------------------------------------------------------------------------------------
// Preferred image size.

TEST(AlgorithmPrefIdim, HighestResolutionDecidesTiesGoToTheLaterLink) {
    struct Case {
        std::vector<const pb_extractorI *> extractors;
        // Vertical resolution, horizontal resolution, rows and columns. Extractor 2 answers 2 *
        // 100, 2, 10 + 2 and 20 + 2, so {200, 2, 12, 22} proves that all four outputs come from
        // the same extractor.
        uint16_t expected[4];
    } cases[] = {
        {{&kExtractor1, &kExtractor2}, {200, 2, 12, 22}},
        {{&kExtractor2, &kExtractor1}, {200, 2, 12, 22}},
        {{&kExtractor2, &kExtractor3}, {200, 3, 13, 23}},  // equal wishes: the later link
        {{&kExtractor3, &kExtractor2}, {200, 2, 12, 22}},
        {{&kNoPref, nullptr}, {508, 509, 300, 400}},  // nobody answers: the inputs
    };
    for (const Case &c : cases) {
        pb_algorithm_chain *chain = pb_algorithm_chain_create();
        ASSERT_NE(chain, nullptr);
        for (const pb_extractorI *e : c.extractors)
            pb_algorithm_chain_append_link(chain, pb_algorithm_link_create(e, 1, 1, nullptr, nullptr, nullptr, 0, 0));
        // Null feature lists with a count of 0 are valid and create an algorithm without enabled
        // or mutable features.
        pb_algorithm *a = pb_algorithm_create(nullptr, chain, 1, 1, 1, nullptr, 0, nullptr, 0, nullptr);
        ASSERT_NE(a, nullptr);
        uint16_t out[4] = {};
        // The four inputs differ from each other and from every fake's answer, so an output that
        // was mixed up or left unwritten would show.
        pb_algorithm_get_pref_idim(a, 508, 509, 300, 400, &out[0], &out[1], &out[2], &out[3]);
        for (int i = 0; i < 4; i++) EXPECT_EQ(out[i], c.expected[i]) << "output " << i;
        pb_algorithm_delete(a);
    }
}

}  // namespace
