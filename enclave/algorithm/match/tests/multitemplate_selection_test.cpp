#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../detail/enroll_matrix_detail.h"
#include "lib_memory.h"
#include "minutiae.h"
#include "pb_enroll_matrix.h"
#include "pb_iso19794.h"
#include "pb_multitemplate_update.h"
#include "pb_session.h"

namespace {

// A manager record for the selection alone (no store is touched).
pb_multitemplate_manager make_manager(uint8_t max_templates, int32_t max_size, pb_mtm_pick_fn pick) {
    pb_multitemplate_manager manager = {};
    manager.max_templates = max_templates;
    manager.max_size = max_size;
    manager.priorities[0] = {0, 255};
    manager.nbr_of_priorities = 1;
    manager.pick = pick;
    manager.prune = prune_template_1;
    manager.random_state = 1;
    return manager;
}

// Working records over templates of the given sizes.
struct Records {
    std::vector<pb_mtm_template *> list;
    explicit Records(const std::vector<uint32_t> &sizes, int32_t type = 67) {
        for (uint32_t size : sizes) {
            std::vector<uint8_t> bytes(size, static_cast<uint8_t>(list.size()));
            pb_template *t = pb_template_create(type, bytes.data(), size);
            list.push_back(pb_mtm_template_create(t));
            pb_template_delete(t);
        }
    }
    ~Records() {
        for (pb_mtm_template *r : list) pb_mtm_template_delete(r);
    }
    pb_mtm_template *operator[](size_t i) const { return list[i]; }
    // Every record a candidate (protected ones selected) of class 0.
    void start(uint8_t class_id = 0) {
        for (pb_mtm_template *r : list) {
            r->class_id = class_id;
            r->state = r->is_protected ? PB_MTM_SELECTED : PB_MTM_CANDIDATE;
        }
    }
    std::string states() const {
        std::string out;
        for (pb_mtm_template *r : list) out += static_cast<char>('0' + r->state);
        return out;
    }
    void points(size_t i, std::vector<std::pair<int16_t, int16_t>> pts) {
        list[i]->points = static_cast<pb_mtm_point *>(lib_calloc(pts.size(), sizeof(pb_mtm_point)));
        for (size_t p = 0; p < pts.size(); ++p) list[i]->points[p] = {pts[p].first, pts[p].second, 0};
        list[i]->nbr_of_points = static_cast<uint8_t>(pts.size());
    }
};

TEST(PickStrategies, RandomPickFromStateOneAdvancesByXorshiftAndTakesIndexOne) {
    pb_multitemplate_manager manager = make_manager(10, 0, pick_random_template);
    Records r({4, 4, 4, 4, 4});
    r.start();
    for (pb_mtm_template *rec : r.list) rec->state = PB_MTM_SELECTED;
    r[1]->is_protected = 1;  // not eligible: the eligible ones are records 0, 2 and 3
    pb_mtm_class classes[2] = {{0, 4}, {1, 0}};
    pb_mtm_template *picked = pick_random_template(&manager, classes, 2, r.list.data(), 4);
    // Class 1 is empty and leaves the state alone; one step from 1 gives 2^25 + 1.
    EXPECT_EQ(manager.random_state, (1ULL << 25) + 1);
    const uint64_t k = ((1ULL << 25) + 1) * 0x2545F4914F6CDD1DULL % 3;
    ASSERT_EQ(k, 1u);
    EXPECT_EQ(picked, r[2]);
    // Seeding takes the CRC of the template bytes.
    pb_mtm_seed_random(&manager, r[0]->templ);
    EXPECT_NE(manager.random_state, (1ULL << 25) + 1);
}

TEST(PickStrategies, FirstPickTriesTheHighestClassFirstAndSkipsProtected) {
    pb_multitemplate_manager manager = make_manager(10, 0, pick_first_template);
    Records r({4, 4, 4, 4});
    for (pb_mtm_template *rec : r.list) rec->state = PB_MTM_SELECTED;
    r[0]->class_id = 0;
    r[1]->class_id = 1;
    r[1]->is_protected = 1;
    r[2]->class_id = 1;
    r[3]->class_id = 0;
    pb_mtm_class classes[2] = {{0, 2}, {1, 2}};
    EXPECT_EQ(pick_first_template(&manager, classes, 2, r.list.data(), 4), r[2]);
    r[2]->state = PB_MTM_REMOVED;
    EXPECT_EQ(pick_first_template(&manager, classes, 2, r.list.data(), 4), r[0]);
    r[0]->is_protected = 1;
    r[3]->is_protected = 1;
    EXPECT_EQ(pick_first_template(&manager, classes, 2, r.list.data(), 4), nullptr);
}

TEST(PickStrategies, LeastContributingTakesTheSmallestClassAndTheCandidateWhoseLossCostsLeast) {
    pb_multitemplate_manager manager = make_manager(10, 0, find_least_contributing_template);
    Records r({4, 4, 4, 4});
    for (pb_mtm_template *rec : r.list) rec->state = PB_MTM_SELECTED;
    // Class 1 (records 1, 2, 3) against class 0 (record 0): the last class with the
    // smallest positive count is 0... unless its count is larger.
    r[0]->class_id = 0;
    r[1]->class_id = r[2]->class_id = r[3]->class_id = 1;
    // Record 1 covers cells no other covers; 2 lies inside 3's cells.
    r.points(0, {{0, 0}});
    r.points(1, {{100, 100}, {120, 100}, {140, 100}});
    r.points(2, {{41, 41}});
    r.points(3, {{45, 45}, {65, 65}});
    pb_mtm_class classes[2] = {{0, 1}, {1, 3}};
    EXPECT_EQ(find_least_contributing_template(&manager, classes, 2, r.list.data(), 4), r[0]);
    classes[0].count = 0;  // an empty class never wins over a filled one
    EXPECT_EQ(find_least_contributing_template(&manager, classes, 2, r.list.data(), 4), r[2]);
    // Equal counts: the later class; equal coverage: the later candidate.
    classes[0].count = 3;
    r[0]->class_id = 1;
    classes[1].count = 3;
    r.list[2]->points[0] = {65, 65, 0};  // 2 and 3 now cover the same one cell
    r.list[3]->points[0] = {65, 65, 0};
    EXPECT_EQ(find_least_contributing_template(&manager, classes, 2, r.list.data(), 4), r[3]);
    // A single candidate has coverage 0 and is still returned.
    EXPECT_EQ(find_least_contributing_template(&manager, classes, 2, r.list.data(), 1), r[0]);
}

// Points left of or above the top frame's origin: the grid origin truncates towards zero, so
// -5 and 15 share the cell [0, 20) and record 0 alone covers one cell, record 1 two. Dropping
// record 0 leaves more (a grid floored to -20 would make it a tie, won by record 1).
TEST(PickStrategies, LeastContributingGridTruncatesTowardsZero) {
    using Points = std::vector<std::pair<int16_t, int16_t>>;
    const std::pair<Points, Points> cases[] = {
        {{{-5, 0}, {15, 0}}, {{0, 0}, {0, 40}}},  // first coordinate negative
        {{{0, -5}, {0, 15}}, {{0, 0}, {40, 0}}},  // second coordinate negative
    };
    for (const auto &[first, second] : cases) {
        pb_multitemplate_manager manager = make_manager(10, 0, find_least_contributing_template);
        Records r({4, 4});
        for (pb_mtm_template *rec : r.list) {
            rec->state = PB_MTM_SELECTED;
            rec->class_id = 0;
        }
        r.points(0, first);
        r.points(1, second);
        pb_mtm_class classes[1] = {{0, 2}};
        EXPECT_EQ(find_least_contributing_template(&manager, classes, 1, r.list.data(), 2), r[0]);
    }
}

TEST(Selection, CountAndSizeBudgetsDropUntilTheyFit) {
    struct Case {
        const char *name;
        uint8_t max_templates;
        int32_t max_size;
        std::vector<int> protect;
        pb_rc rc;
        const char *states;  // per record after the selection
    };
    // Four records of 100 bytes: each costs 123, the store 32.
    const Case cases[] = {
        {"fits", 4, 0, {}, PB_RC_OK, "4444"},
        {"count: the first goes", 3, 0, {}, PB_RC_OK, "5444"},
        {"size: 32 + 3 x 123 = 401 fits 401", 10, 401, {}, PB_RC_OK, "5444"},
        {"size: 400 leaves two", 10, 400, {}, PB_RC_OK, "5544"},
        {"protected records stay", 2, 0, {0, 1}, PB_RC_OK, "4455"},
        {"limit unmeetable without a protected record", 1, 0, {0, 1}, PB_RC_NOT_SUPPORTED, "4455"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pb_multitemplate_manager manager = make_manager(c.max_templates, c.max_size, pick_first_template);
        Records r({100, 100, 100, 100});
        for (int i : c.protect) r[i]->is_protected = 1;
        r.start();
        pb_mtm_class classes[2] = {{0, 0}, {1, 0}};
        EXPECT_EQ(pb_mtm_select_by_priority(&manager, r.list.data(), 4, classes, 2), c.rc);
        EXPECT_EQ(r.states(), c.states);
        if (c.rc == PB_RC_OK) {
            EXPECT_EQ(pb_mtm_check_states(r.list.data(), 4), PB_RC_OK);
        }
    }
}

TEST(Selection, PriorityEntriesTakeTheirTypeFirstAndTheCatchAllTheRest) {
    pb_multitemplate_manager manager = make_manager(2, 0, pick_first_template);
    manager.priorities[0] = {66, 1};
    manager.priorities[1] = {0, 255};
    manager.nbr_of_priorities = 2;
    Records spectral({10, 10}, 66);
    Records minutiae({10, 10}, PB_TEMPLATE_TYPE_ISO);
    std::vector<pb_mtm_template *> all = {minutiae[0], spectral[0], minutiae[1], spectral[1]};
    for (pb_mtm_template *r : all) {
        r->class_id = 0;
        r->state = PB_MTM_CANDIDATE;
    }
    pb_mtm_class classes[1] = {{0, 0}};
    ASSERT_EQ(pb_mtm_select_by_priority(&manager, all.data(), 4, classes, 1), PB_RC_OK);
    // One spectral template (the first goes), then the rest up to two in all.
    EXPECT_EQ(spectral[0]->state, PB_MTM_REMOVED);
    EXPECT_EQ(spectral[1]->state, PB_MTM_SELECTED);
    EXPECT_EQ(minutiae[0]->state, PB_MTM_REMOVED);
    EXPECT_EQ(minutiae[1]->state, PB_MTM_SELECTED);
    // Without the catch-all, records of other types stay candidates and fail the check.
    manager.nbr_of_priorities = 1;
    for (pb_mtm_template *r : all) {
        r->class_id = 0;
        r->state = PB_MTM_CANDIDATE;
    }
    ASSERT_EQ(pb_mtm_select_by_priority(&manager, all.data(), 4, classes, 1), PB_RC_OK);
    EXPECT_EQ(pb_mtm_check_states(all.data(), 4), PB_RC_NOT_SUPPORTED);
}

TEST(ReplacementStrategy, SessionKeyOrCallerValue) {
    pb_session *session = pb_session_create();
    pb_multitemplate_manager manager = make_manager(3, 0, nullptr);
    struct Case {
        int32_t key;  // -1: not set
        int32_t value;
        int32_t strategy;
        pb_mtm_pick_fn pick;
    };
    const Case cases[] = {
        {-1, 0, 2, pick_random_template},
        {3, 0, 3, pick_first_template},
        {4, 0, 0, find_least_contributing_template},
        {4, 4, 4, pick_first_template},
        {7, 4, 7, find_least_contributing_template},
    };
    for (const Case &c : cases) {
        if (c.key >= 0) pb_session_set_int(session, "pb.dynupdate.fast", c.key);
        manager.prune = nullptr;
        pb_mtm_set_replacement_strategy(session, &manager, c.value);
        EXPECT_EQ(manager.replacement_strategy, c.strategy);
        EXPECT_EQ(manager.pick, c.pick);
        if (c.pick == find_least_contributing_template) {
            EXPECT_EQ(manager.prune, prune_template_1);
        }
    }
    pb_session_delete(session);
}

// An ISO record over the given minutiae (row, column) on a rows x cols area.
pb_template *iso_template(const std::vector<std::pair<int16_t, int16_t>> &minutiae, uint16_t rows, uint16_t cols) {
    minutiae_set set = {};
    set.rows = rows;
    set.cols = cols;
    set.resolution = BAL_RESOLUTION_PPCM;
    for (auto [y, x] : minutiae) {
        bal_minutia &m = set.minutiae[set.count++];
        m.y = y;
        m.x = x;
        m.angle = 10;
        m.type = 1;
        m.quality = 60;
    }
    uint8_t *record = nullptr;
    if (pb_minutiastruct_to_iso19794_2(&set, &record) != 0) return nullptr;
    pb_template *t = pb_template_create(PB_TEMPLATE_TYPE_ISO, record, pb_iso19794_2_get_length(record));
    lib_free(record);
    return t;
}

TEST(CoveragePoints, MinutiaeThenAGridRowFirstMovedIntoTheTopFrame) {
    pb_template *t = iso_template({{30, 70}}, 160, 120);
    ASSERT_NE(t, nullptr);
    pb_mtm_template *record = pb_mtm_template_create(t);
    ASSERT_EQ(pb_mtm_make_points(record), PB_RC_OK);
    ASSERT_EQ(record->nbr_of_points, 26);
    EXPECT_EQ(record->points[0].first, 30);  // row
    EXPECT_EQ(record->points[0].second, 70);
    // Grid point j, k at (k rows / 4, j cols / 4).
    EXPECT_EQ(record->points[1 + 5 * 1 + 2].first, 80);
    EXPECT_EQ(record->points[1 + 5 * 1 + 2].second, 30);
    EXPECT_EQ(record->points[25].first, 160);
    EXPECT_EQ(record->points[25].second, 120);
    // Top frame onto this template by (dx 10, dy -5): a point lies at p - d in the top frame.
    record->alignment_to_write = pb_alignment_create(10, -5, 0);
    ASSERT_EQ(pb_mtm_make_points(record), PB_RC_OK);
    EXPECT_EQ(record->points[0].first, 35);
    EXPECT_EQ(record->points[0].second, 60);
    // A quarter turn (no shift): (row, column) (30, 70) sits at (-70, 30) in the top frame.
    pb_alignment_delete(record->alignment_to_write);
    record->alignment_to_write = pb_alignment_create(0, 0, 64);
    ASSERT_EQ(pb_mtm_make_points(record), PB_RC_OK);
    EXPECT_EQ(record->points[0].first, -70);
    EXPECT_EQ(record->points[0].second, 30);
    EXPECT_EQ(record->points[0].angle, 74);
    // Both: the shift comes off first, then the turn back: (30 + 5, 70 - 10) = (35, 60) turns
    // to (-60, 35).
    pb_alignment_delete(record->alignment_to_write);
    record->alignment_to_write = pb_alignment_create(10, -5, 64);
    ASSERT_EQ(pb_mtm_make_points(record), PB_RC_OK);
    EXPECT_EQ(record->points[0].first, -60);
    EXPECT_EQ(record->points[0].second, 35);
    pb_mtm_template_delete(record);
    pb_template_delete(t);
}

TEST(CoveragePoints, CountCappedAtTheByteLimitAndSpectralHasNone) {
    std::vector<std::pair<int16_t, int16_t>> many;
    for (int i = 0; i < 240; ++i) many.push_back({static_cast<int16_t>(i % 150), static_cast<int16_t>(i / 2)});
    pb_template *t = iso_template(many, 160, 160);
    ASSERT_NE(t, nullptr);
    pb_mtm_template *record = pb_mtm_template_create(t);
    ASSERT_EQ(pb_mtm_make_points(record), PB_RC_OK);
    EXPECT_EQ(record->nbr_of_points, PB_MTM_MAX_POINTS);
    EXPECT_EQ(record->points[PB_MTM_MAX_POINTS - 1].first, 160);  // the grid is whole
    pb_mtm_template_delete(record);
    pb_template_delete(t);

    const uint8_t bytes[4] = {1, 2, 3, 4};
    pb_template *spectral = pb_template_create(PB_TEMPLATE_TYPE_SPECTRAL, bytes, 4);
    pb_template *image = pb_template_create(PB_TEMPLATE_TYPE_IMAGE, bytes, 4);
    record = pb_mtm_template_create(spectral);
    EXPECT_EQ(pb_mtm_make_points(record), PB_RC_OK);
    EXPECT_EQ(record->nbr_of_points, 0);
    pb_mtm_template_delete(record);
    record = pb_mtm_template_create(image);
    EXPECT_EQ(pb_mtm_make_points(record), PB_RC_NOT_SUPPORTED);
    pb_mtm_template_delete(record);
    pb_template_delete(spectral);
    pb_template_delete(image);
}

// Three crops of one print at known offsets (column, row) in the print: a matcher reports the
// alignment of crop X onto crop Y as the translation x - y (a point p of X lies at p + x in
// the print, so at p + x - y in Y). Each stored alignment maps the top crop's frame onto the
// crop: top offset less the crop's offset.
TEST(MatchMatrixClasses, StoredAlignmentsAreTheCropOffsetsRelativeToTheTopCrop) {
    const int16_t offsets[4][2] = {{30, 10}, {50, 0}, {20, 40}, {300, 300}};
    Records r({8, 8, 8, 8});
    pb_match *matrix[16] = {};
    auto cell = [&](int x, int y, uint16_t score) {
        pb_alignment *a = pb_alignment_create(static_cast<int16_t>(offsets[x][0] - offsets[y][0]),
                                              static_cast<int16_t>(offsets[x][1] - offsets[y][1]), 0);
        matrix[x * 4 + y] = pb_match_create(r[x]->templ, r[y]->templ, score, 1, a);
        pb_alignment_delete(a);
    };
    cell(0, 1, 900);  // crop 0 and crop 1: crop 0 on top
    cell(2, 1, 800);  // crop 2 joins through crop 1
    cell(0, 2, 700);  // already in one island
    // Crop 3 lies elsewhere: a rejected cell joins nothing.
    matrix[3 * 4 + 0] = pb_match_create(r[3]->templ, r[0]->templ, 5000, 0, nullptr);
    pb_mtm_class *classes = nullptr;
    int32_t nbr_of_classes = 0;
    ASSERT_EQ(pb_mtm_classes_from_match_matrix(matrix, r.list.data(), 4, &classes, &nbr_of_classes), PB_RC_OK);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r[i]->class_id, 0);
        EXPECT_EQ(pb_alignment_get_dx(r[i]->alignment_to_write), offsets[0][0] - offsets[i][0]);
        EXPECT_EQ(pb_alignment_get_dy(r[i]->alignment_to_write), offsets[0][1] - offsets[i][1]);
    }
    EXPECT_EQ(r[3]->class_id, 1);
    EXPECT_EQ(pb_alignment_get_dx(r[3]->alignment_to_write), 0);
    ASSERT_EQ(nbr_of_classes, 2);
    EXPECT_EQ(classes[0].id, 0);
    EXPECT_EQ(classes[0].count, 3);
    EXPECT_EQ(classes[1].id, 1);
    EXPECT_EQ(classes[1].count, 1);
    lib_free(classes);
    for (pb_match *m : matrix) pb_match_delete(m);
}

TEST(MatchMatrixClasses, UntouchedRecordsBecomeClassesOfTheirOwnInRecordOrder) {
    Records r({8, 8, 8, 8, 8});
    pb_match *matrix[25] = {};
    matrix[3 * 5 + 1] = pb_match_create(r[3]->templ, r[1]->templ, 10, 1, nullptr);
    pb_mtm_class *classes = nullptr;
    int32_t nbr_of_classes = 0;
    // A match without an alignment places its second template with the identity.
    ASSERT_EQ(pb_mtm_classes_from_match_matrix(matrix, r.list.data(), 5, &classes, &nbr_of_classes), PB_RC_OK);
    std::string ids;
    for (pb_mtm_template *rec : r.list) ids += static_cast<char>('0' + rec->class_id);
    EXPECT_EQ(ids, "10203");
    EXPECT_EQ(nbr_of_classes, 4);
    lib_free(classes);
    pb_match_delete(matrix[3 * 5 + 1]);
}

}  // namespace
