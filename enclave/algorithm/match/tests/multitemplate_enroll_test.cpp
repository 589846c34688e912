#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvo_test_alloc.h"
#include "lib_memory.h"
#include "pb_algorithm.h"
#include "pb_multitemplate.h"
#include "pb_multitemplate_enroll.h"
#include "pb_multitemplate_update.h"
#include "pb_session.h"
#include "pb_template.h"
#include "place_fixture.h"

namespace {

using namespace halvo::test::place;

// ---- what the callbacks saw ------------------------------------------------------------

struct Seen {
    std::vector<std::string> calls;
    std::vector<uint32_t> events;
    int islands_result = 1;
    pb_mte_island *kept_islands = nullptr;
    int kept_count = 0;
    std::vector<int> island_sizes;
    int canvases = 0;
    uint16_t canvas_rows = 0;
    pb_image *last_canvas = nullptr;  // one reference
    std::pair<uint16_t, uint16_t> progress = {0, 0};
};
Seen *g_seen = nullptr;

void on_event(pb_session *, uint32_t code, pb_finger *) {
    g_seen->calls.push_back("event");
    g_seen->events.push_back(code);
}
int on_islands(pb_session *, pb_mte_island *islands, uint8_t n) {
    g_seen->calls.push_back("islands");
    g_seen->island_sizes.clear();
    for (int i = 0; i < n; ++i) g_seen->island_sizes.push_back(islands[i].nbr_of_rects);
    if (g_seen->islands_result != 1) {
        pb_mte_delete_islands(g_seen->kept_islands, g_seen->kept_count);
        g_seen->kept_islands = islands;
        g_seen->kept_count = n;
    }
    return g_seen->islands_result;
}
void on_canvas(pb_session *, pb_image *canvas) {
    g_seen->calls.push_back("canvas");
    g_seen->canvases++;
    g_seen->canvas_rows = pb_image_get_rows(canvas);
    pb_image_delete(g_seen->last_canvas);
    g_seen->last_canvas = pb_image_retain(canvas);
}
void on_progress(pb_session *, uint16_t kept, uint16_t max) {
    g_seen->calls.push_back("progress");
    g_seen->progress = {kept, max};
}

const pb_multitemplate_guiI kGui = {on_event, on_islands, on_canvas, nullptr, on_progress};
const pb_multitemplate_guiI kGuiWithoutIslands = {on_event, nullptr, on_canvas, nullptr, on_progress};

struct Enrollment : ::testing::Test {
    Seen seen;
    pb_session *session = pb_session_create();
    pb_algorithm *algorithm = nullptr;
    pb_multitemplate_enroll *enroll = nullptr;

    void SetUp() override {
        g_seen = &seen;
        g_rank_failure = PB_RC_OK;
        pb_algorithm_chain *chain = pb_algorithm_chain_create();
        pb_algorithm_chain_append_link(
            chain, pb_algorithm_link_create(nullptr, PB_TEMPLATE_TYPE_EHM, PB_TEMPLATE_TYPE_EHM, nullptr,
                                            &kPlaceVerifier, &kPlaceVerifier, 0, 0));
        pb_algorithm_config config = {};
        pb_algorithm_default_config(&config);
        config.enroll_captures = 4;
        config.keep_same_place_captures = 0;
        algorithm = pb_algorithm_create(session, chain, PB_TEMPLATE_TYPE_EHM, 0, 0, nullptr, 0, nullptr, 0, &config);
        ASSERT_NE(algorithm, nullptr);
        pb_algorithm_set_vermodels(algorithm, kModels);
    }
    void TearDown() override {
        pb_multitemplate_enroll_delete(enroll);
        pb_mte_delete_islands(seen.kept_islands, seen.kept_count);
        pb_image_delete(seen.last_canvas);
        pb_algorithm_delete(algorithm);
        pb_session_delete(session);
        g_seen = nullptr;
    }
    void start(const pb_multitemplate_guiI *gui = &kGui, pb_image *background = nullptr, int keep_same_place = 0) {
        pb_algorithm_get_config(algorithm)->keep_same_place_captures = keep_same_place;
        enroll = pb_multitemplate_enroll_create_algorithm(algorithm, PB_FINGER_ANONYMOUS, gui, background);
        ASSERT_NE(enroll, nullptr);
    }
    pb_rc run(Place p, uint8_t *coverage = nullptr, pb_image *image = nullptr) {
        pb_template *t = capture(p);
        const pb_rc rc = pb_multitemplate_enroll_run(enroll, image, t, coverage);
        pb_template_delete(t);
        return rc;
    }
};

TEST_F(Enrollment, IsSessionContextNineUntilDeleted) {
    start();
    EXPECT_EQ(pb_session_get_context(session, PB_ENROLL_CONTEXT), enroll);
    EXPECT_EQ(pb_multitemplate_getgui(enroll), &kGui);
    pb_multitemplate_enroll_delete(enroll);
    enroll = nullptr;
    EXPECT_EQ(pb_session_get_context(session, PB_ENROLL_CONTEXT), nullptr);
    pb_algorithm_get_config(algorithm)->enroll_captures = 0;
    EXPECT_EQ(pb_multitemplate_enroll_create_algorithm(algorithm, PB_FINGER_ANONYMOUS, &kGui, nullptr), nullptr);
    const pb_multitemplate_guiI no_progress = {on_event, nullptr, on_canvas, nullptr, nullptr};
    pb_algorithm_get_config(algorithm)->enroll_captures = 4;
    EXPECT_EQ(pb_multitemplate_enroll_create_algorithm(algorithm, PB_FINGER_ANONYMOUS, &no_progress, nullptr), nullptr);
}

TEST_F(Enrollment, AFullEnrollmentReturns19WithoutExtractingOrCallingBack) {
    start(&kGuiWithoutIslands);
    const Place places[] = {{0, 0}, {60, 0}, {0, 60}, {60, 60}};
    for (const Place &p : places) ASSERT_EQ(run(p), PB_RC_OK);
    EXPECT_EQ(pb_multitemplate_enroll_get_nbr_of_captures(enroll), 4);
    EXPECT_EQ(seen.progress, (std::pair<uint16_t, uint16_t>{4, 4}));
    seen.calls.clear();
    // An image alone would need an extraction, which this chain cannot do.
    pb_image *image = pb_image_create(100, 100, 500, 500, nullptr, 0);
    EXPECT_EQ(pb_multitemplate_enroll_run(enroll, image, nullptr, nullptr), PB_RC_ENROLLMENT_FULL);
    EXPECT_EQ(run({30, 30}), PB_RC_ENROLLMENT_FULL);
    EXPECT_TRUE(seen.calls.empty());
    pb_image_delete(image);
}

TEST_F(Enrollment, NeitherImageNorTemplateAndImagesWithoutResolutionAreRefused) {
    start();
    EXPECT_EQ(pb_multitemplate_enroll_run(enroll, nullptr, nullptr, nullptr), PB_RC_BAD_ARGUMENT);
    pb_image *image = pb_image_create(100, 100, 500, 0, nullptr, 0);
    pb_template *t = capture({0, 0});
    EXPECT_EQ(pb_multitemplate_enroll_run(enroll, image, t, nullptr), PB_RC_BAD_ARGUMENT);
    EXPECT_TRUE(seen.calls.empty());
    pb_template_delete(t);
    pb_image_delete(image);
}

TEST_F(Enrollment, SamePlaceIsDroppedOrKeptAsAsked) {
    struct Case {
        int keep_same_place;
        std::vector<uint32_t> events;
        uint16_t kept;
    };
    const Case cases[] = {
        {0, {PB_MTE_EVENT_DROPPED, PB_MTE_EVENT_SAME_PLACE}, 1},
        {1, {PB_MTE_EVENT_SAME_PLACE}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keep_same_place);
        seen = Seen{};
        pb_multitemplate_enroll_delete(enroll);
        start(&kGui, nullptr, c.keep_same_place);
        ASSERT_EQ(run({0, 0}), PB_RC_OK);
        // 3 and 4 pixels (5 in all) and 8/256 of a turn away.
        ASSERT_EQ(run({3, 4, 8}), PB_RC_OK);
        EXPECT_EQ(seen.events, c.events);
        EXPECT_EQ(pb_multitemplate_enroll_get_nbr_of_captures(enroll), c.kept);
        EXPECT_EQ(seen.progress, (std::pair<uint16_t, uint16_t>{c.kept, 4}));
        // The dropped capture still shows, in the island of the one it duplicates.
        EXPECT_EQ(seen.island_sizes, std::vector<int>{2});
    }
}

TEST_F(Enrollment, AnIslandOfMoreThan255CapturesShowsTheFirst255AndLeaksNone) {
    // Dropped same-place captures keep joining the island of the one they duplicate; its
    // rectangle count is one byte. Under the leak checker the references past it must not leak.
    start();
    ASSERT_EQ(run({0, 0}), PB_RC_OK);
    for (int k = 0; k < 256; ++k) ASSERT_EQ(run({3, 4, 8}), PB_RC_OK);
    EXPECT_EQ(pb_multitemplate_enroll_get_nbr_of_captures(enroll), 1);
    EXPECT_EQ(seen.island_sizes, std::vector<int>{255});
}

TEST_F(Enrollment, PlacesNotTheSameNorOverlapping) {
    start();
    ASSERT_EQ(run({0, 0}), PB_RC_OK);
    // Overlapping, 40 pixels away: kept without an event.
    ASSERT_EQ(run({40, 0}), PB_RC_OK);
    EXPECT_TRUE(seen.events.empty());
    // Overlapping and close, but the matcher gives no alignment: not the same place.
    ASSERT_EQ(run({2, 0, 0, 1}), PB_RC_OK);
    EXPECT_TRUE(seen.events.empty());
    // Far from all: 0x1008 and an island of its own.
    ASSERT_EQ(run({500, 500}), PB_RC_OK);
    EXPECT_EQ(seen.events, std::vector<uint32_t>{PB_MTE_EVENT_NO_OVERLAP});
    EXPECT_EQ(seen.island_sizes, (std::vector<int>{3, 1}));
    EXPECT_EQ(pb_multitemplate_enroll_get_nbr_of_captures(enroll), 4);
}

TEST_F(Enrollment, CoverageFromTheHullOfTheFirstIslandNeverFalls) {
    start();
    // 250 x 175 pixels at 500 dpi: 43750 square pixels, half of full coverage.
    pb_image *image = pb_image_create(175, 250, 500, 500, nullptr, 0);
    pb_image *small = pb_image_create(20, 20, 500, 500, nullptr, 0);
    uint8_t coverage = 255;
    ASSERT_EQ(run({0, 0}, &coverage, image), PB_RC_OK);
    EXPECT_EQ(coverage, 50);
    // Two more, each 90 pixels below the one before (the matcher's overlap limit is 100):
    // hulls of 250 x 265 (75 %) and 250 x 355 = 88750 square pixels.
    ASSERT_EQ(run({0, 90}, &coverage, image), PB_RC_OK);
    EXPECT_EQ(coverage, 75);
    ASSERT_EQ(run({0, 180}, &coverage, image), PB_RC_OK);
    EXPECT_EQ(coverage, 100);
    // Small captures make a small hull; the percentage stays.
    ASSERT_EQ(run({50, 45}, &coverage, small), PB_RC_OK);
    EXPECT_EQ(coverage, 100);
    pb_image_delete(image);
    pb_image_delete(small);
}

TEST_F(Enrollment, CoverageAt500DpiFromTheImageResolution) {
    start();
    // 125 x 175 pixels at 250 dpi horizontally: 250 pixels wide at 500 dpi.
    pb_image *image = pb_image_create(175, 125, 500, 250, nullptr, 0);
    uint8_t coverage = 0;
    ASSERT_EQ(run({0, 0}, &coverage, image), PB_RC_OK);
    EXPECT_EQ(coverage, 50);
    pb_image_delete(image);
}

TEST_F(Enrollment, IslandsKeptByTheCallerAreReleasedLater) {
    seen.islands_result = 0;
    start();
    ASSERT_EQ(run({0, 0}), PB_RC_OK);
    ASSERT_EQ(run({50, 0}), PB_RC_OK);
    ASSERT_NE(seen.kept_islands, nullptr);
    ASSERT_EQ(seen.kept_count, 1);
    ASSERT_EQ(seen.kept_islands[0].nbr_of_rects, 2);
    // The top capture's rectangle at the origin; the newest one lies 50 pixels to the right
    // in the print, so the top's frame sees it at +50.
    const pb_mte_capture_rect &top = seen.kept_islands[0].rects[0];
    const pb_mte_capture_rect &newest = seen.kept_islands[0].rects[1];
    EXPECT_EQ(top.x[0], 0);
    EXPECT_EQ(top.x[2], 160);
    EXPECT_EQ(top.y[2], 160);
    EXPECT_EQ(top.flags, 0);
    EXPECT_EQ(newest.flags, PB_MTE_RECT_NEWEST);
    EXPECT_EQ(newest.x[0], 50);
    EXPECT_EQ(newest.y[0], 0);
    // The array goes with pb_mte_delete_islands (in TearDown); leaks would show there.
}

// A and B lie apart (two islands); C overlaps both and joins them. Whichever of A and B the
// matches put on top, the tops of the previous run are restored from the last island to the
// first, so A, the first island's top, stays on top.
TEST_F(Enrollment, TheFirstIslandKeepsItsTopWhenIslandsJoin) {
    seen.islands_result = 0;
    start();
    const Place places[] = {{0, 0}, {150, 0}, {75, 0}};
    for (const Place &p : places) ASSERT_EQ(run(p), PB_RC_OK);
    ASSERT_EQ(seen.kept_count, 1);
    const pb_mte_island &island = seen.kept_islands[0];
    ASSERT_EQ(island.nbr_of_rects, 3);
    EXPECT_EQ(place_of(island.rects[0].templ).x, 0);
    // Every rectangle sits at its capture's place seen from A.
    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(island.rects[r].x[0], place_of(island.rects[r].templ).x);
        EXPECT_EQ(island.rects[r].y[0], 0);
    }
}

TEST_F(Enrollment, CanvasOnlyWithABackground) {
    start(&kGuiWithoutIslands);
    ASSERT_EQ(run({0, 0}), PB_RC_OK);
    EXPECT_EQ(seen.canvases, 0);
    pb_multitemplate_enroll_delete(enroll);
    std::vector<uint8_t> pixels(200 * 180, 100);
    pb_image *background = pb_image_create(200, 180, 500, 500, pixels.data(), 0);
    start(&kGuiWithoutIslands, background);
    EXPECT_EQ(seen.canvases, 1);
    EXPECT_EQ(seen.canvas_rows, 300);
    ASSERT_EQ(run({0, 0}), PB_RC_OK);
    ASSERT_EQ(run({40, 40}), PB_RC_OK);
    EXPECT_EQ(seen.canvases, 3);
    pb_image_delete(background);
}

// A 20 x 20 background of grey 100 and one 30 x 30 capture: the capture is centred on the
// 120 x 120 canvas at offset (120 - 30) / 2 = 45, painted with the background as it is (254
// off the background) and outlined in black; the rest stays as the fresh canvas has it.
TEST_F(Enrollment, CanvasPaintsTheNewestCaptureCentred) {
    std::vector<uint8_t> grey(20 * 20, 100);
    pb_image *background = pb_image_create(20, 20, 500, 500, grey.data(), 0);
    start(&kGuiWithoutIslands, background);
    pb_image *fresh = pb_mte_create_canvas(background);
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(pb_image_get_rows(fresh), 120);
    pb_image *size = pb_image_create(30, 30, 500, 500, nullptr, 0);
    ASSERT_EQ(run({0, 0}, nullptr, size), PB_RC_OK);
    ASSERT_NE(seen.last_canvas, nullptr);
    const uint8_t *px = pb_image_get_pixels(seen.last_canvas);
    const uint8_t *before = pb_image_get_pixels(fresh);
    auto at = [](const uint8_t *p, int r, int c) { return p[r * 120 + c]; };
    EXPECT_EQ(at(px, 60, 60), 100);  // background (10, 10)
    EXPECT_EQ(at(px, 47, 47), 254);  // (-3, -3) lies off the background
    EXPECT_EQ(at(px, 45, 60), 0);    // top edge
    EXPECT_EQ(at(px, 60, 75), 0);    // right edge
    EXPECT_EQ(at(px, 30, 30), at(before, 30, 30));
    EXPECT_EQ(at(px, 90, 60), at(before, 90, 60));
    EXPECT_NE(at(before, 60, 60), 100);  // brightened in the fresh canvas
    pb_image_delete(size);
    pb_image_delete(fresh);
    pb_image_delete(background);
}

// The offsets stay while the first island keeps its top and has not reached a multiple of 5
// rectangles: a second capture 20 to the right of the first leaves the first where it was
// centred (offset 45; recentring would move it to 45 - (50 / 2 - 15) = 35).
TEST_F(Enrollment, CanvasOffsetsStayWhileTheTopStays) {
    std::vector<uint8_t> grey(20 * 20, 100);
    pb_image *background = pb_image_create(20, 20, 500, 500, grey.data(), 0);
    pb_image *size = pb_image_create(30, 30, 500, 500, nullptr, 0);
    start(&kGuiWithoutIslands, background);
    ASSERT_EQ(run({0, 0}, nullptr, size), PB_RC_OK);
    ASSERT_EQ(run({20, 0}), PB_RC_OK);
    ASSERT_NE(seen.last_canvas, nullptr);
    const uint8_t *px = pb_image_get_pixels(seen.last_canvas);
    auto at = [&](int r, int c) { return px[r * 120 + c]; };
    EXPECT_EQ(at(60, 45), 0);           // the first capture's left edge
    EXPECT_EQ(at(60, 95), 0);           // the second's right edge
    EXPECT_EQ(at(60, 36), at(30, 30));  // nothing drawn left of the first
    pb_image_delete(size);
    pb_image_delete(background);
}

TEST_F(Enrollment, RankingFailureKeepsNothingOfTheCapture) {
    start();
    ASSERT_EQ(run({0, 0}), PB_RC_OK);
    g_rank_failure = PB_RC_NOT_SUPPORTED;
    seen.calls.clear();
    EXPECT_EQ(run({10, 10}), PB_RC_NOT_SUPPORTED);
    EXPECT_EQ(pb_multitemplate_enroll_get_nbr_of_captures(enroll), 1);
    EXPECT_TRUE(seen.calls.empty());
    g_rank_failure = PB_RC_OK;
    ASSERT_EQ(run({50, 10}), PB_RC_OK);
    EXPECT_EQ(pb_multitemplate_enroll_get_nbr_of_captures(enroll), 2);
}

TEST_F(Enrollment, FinalisationStoresTheKeptCapturesPlacedInTheirIslands) {
    start();
    // Spectral-type captures: no coverage points, so nothing but the count decides.
    const Place places[] = {{0, 0}, {30, 20}, {400, 400}};
    for (const Place &p : places) {
        pb_template *t = capture(p, PB_TEMPLATE_TYPE_SPECTRAL);
        ASSERT_EQ(pb_multitemplate_enroll_run(enroll, nullptr, t, nullptr), PB_RC_OK);
        pb_template_delete(t);
    }
    EXPECT_EQ(pb_multitemplate_enroll_finalize_template(enroll, 8, nullptr), PB_RC_BAD_ARGUMENT);
    pb_template *mt = nullptr;
    ASSERT_EQ(pb_multitemplate_enroll_finalize_template(enroll, 8, &mt), PB_RC_OK);
    ASSERT_NE(mt, nullptr);
    EXPECT_EQ(pb_template_get_type(mt), PB_TEMPLATE_TYPE_MULTI);
    pb_multitemplate *store = nullptr;
    ASSERT_EQ(pb_multitemplate_decode(mt, &store), PB_RC_OK);
    std::vector<std::vector<uint8_t>> items;
    for (pb_multitemplate_instance *i = store->first; i; i = i->next) {
        uint16_t length = 0;
        const uint8_t *item = pb_multitemplate_get_metadata(store, i->tag, 1, &length);
        const uint8_t *cls = pb_multitemplate_get_metadata(store, i->tag, 2, nullptr);
        ASSERT_TRUE(item && cls);
        items.push_back({item, item + length});
        items.back().push_back(*cls);
    }
    // Placement (dx, dy big-endian, rotation, flags) and class: the second capture 30 right of
    // and 20 below the first, seen from the first; the third alone. The configuration's
    // second enrollment flag protects them.
    const uint8_t p = PB_MTM_FLAG_PROTECTED;
    EXPECT_EQ(items, (std::vector<std::vector<uint8_t>>{
                         {0, 0, 0, 0, 0, p, 0}, {0xFF, 0xE2, 0xFF, 0xEC, 0, p, 0}, {0, 0, 0, 0, 0, p, 1}}));
    // The enrollment stays as it was.
    EXPECT_EQ(pb_multitemplate_enroll_get_nbr_of_captures(enroll), 3);
    pb_multitemplate_delete(store);
    pb_template_delete(mt);
}

// Without islands (no islands callback, canvas or coverage) every allocation of creation,
// ranking and the matrix must succeed.
TEST_F(Enrollment, RunningOutOfMemoryIsReportedAndLeavesNothingBehind) {
    pb_template *first = capture({0, 0});
    pb_template *second = capture({40, 0});
    halvo::test::for_each_allocation_failure([&](halvo::test::AllocHook &hook) {
        pb_multitemplate_enroll *e =
            pb_multitemplate_enroll_create_algorithm(algorithm, PB_FINGER_ANONYMOUS, &kGuiWithoutIslands, nullptr);
        pb_rc rc = e ? PB_RC_OK : PB_RC_NO_MEMORY;
        if (rc == PB_RC_OK) rc = pb_multitemplate_enroll_run(e, nullptr, first, nullptr);
        if (rc == PB_RC_OK) rc = pb_multitemplate_enroll_run(e, nullptr, second, nullptr);
        EXPECT_EQ(rc, hook.failures() > 0 ? PB_RC_NO_MEMORY : PB_RC_OK);
        if (rc == PB_RC_OK) {
            EXPECT_EQ(pb_multitemplate_enroll_get_nbr_of_captures(e), 2);
        }
        pb_multitemplate_enroll_delete(e);
        EXPECT_EQ(pb_session_get_context(session, PB_ENROLL_CONTEXT), nullptr);
    });
    pb_template_delete(first);
    pb_template_delete(second);
}

}  // namespace
