/*
 * Checks the reference counts and initial field values of the alignment, match and match result
 * records. Each test builds records through their create functions, reads counts and fields
 * directly, then gives back the references it took. A record that holds another adds one to its
 * count and drops it only when its own last reference goes, so the counts seen before and after
 * each delete show who still owns what. The last test repeats the construction under failing
 * allocations.
 */
#include <gtest/gtest.h>

#include "halvo_test_alloc.h"
#include "pb_match.h"

using halvo::test::AllocHook;
using halvo::test::for_each_allocation_failure;

namespace {
const uint8_t bytes[3] = {1, 2, 3};
}

TEST(PbAlignmentRecord, CreateStoresFixedPointUnits) {
    struct Case {
        int16_t dx, dy;
        uint8_t rotation;
        int32_t fdx, fdy, frotation;  // 1/256 pixel, 1/2^24 turn
    };
    // Pixels are scaled by 256 and the rotation byte by 65536: 3 becomes 768, -2 becomes -512 and
    // 64, a quarter turn, becomes 0x400000. The last row takes the extremes of the input types,
    // whose results still fit in int32_t.
    const Case cases[] = {
        {3, -2, 64, 768, -512, 0x400000},
        {0, 0, 0, 0, 0, 0},
        {-32768, 32767, 255, -8388608, 8388352, 0xFF0000},
    };
    for (const Case &c : cases) {
        pb_alignment *a = pb_alignment_create(c.dx, c.dy, c.rotation);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->dx, c.fdx);
        EXPECT_EQ(a->dy, c.fdy);
        EXPECT_EQ(a->rotation, c.frotation);
        EXPECT_EQ(a->refcount, 1);
        EXPECT_EQ(pb_alignment_retain(a), a);
        EXPECT_EQ(a->refcount, 2);
        // One delete for the create and one for the retain.
        pb_alignment_delete(a);
        pb_alignment_delete(a);
    }
    EXPECT_EQ(pb_alignment_retain(nullptr), nullptr);
    pb_alignment_delete(nullptr);
}

TEST(PbMatchRecord, HoldsAndReleasesItsReferences) {
    pb_template *t1 = pb_template_create(67, bytes, 3);
    pb_template *t2 = pb_template_create(67, bytes, 3);
    pb_alignment *a = pb_alignment_create(1, 1, 1);
    ASSERT_TRUE(t1 && t2 && a);
    pb_match *match = pb_match_create(t1, t2, 40000, 1, a);
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(match->score, 40000);
    EXPECT_EQ(match->decision, 1);
    // One reference is the test's own, the other the match's.
    EXPECT_EQ(pb_template_get_num_refs(t1), 2);
    EXPECT_EQ(pb_template_get_num_refs(t2), 2);
    EXPECT_EQ(a->refcount, 2);
    EXPECT_EQ(pb_match_retain(match), match);
    pb_match_delete(match);
    // The match had two references, so the first delete only lowers its count and its parts stay
    // held.
    EXPECT_EQ(a->refcount, 2);
    pb_match_delete(match);
    EXPECT_EQ(pb_template_get_num_refs(t1), 1);
    EXPECT_EQ(pb_template_get_num_refs(t2), 1);
    EXPECT_EQ(a->refcount, 1);

    pb_match *empty = pb_match_create(nullptr, nullptr, 0, 0, nullptr);  // every part optional
    ASSERT_NE(empty, nullptr);
    pb_match_delete(empty);
    pb_match_delete(nullptr);
    pb_template_delete(t1);
    pb_template_delete(t2);
    pb_alignment_delete(a);
}

TEST(PbMatchResultRecord, CreateZeroesAllButFirstAcceptIndices) {
    pb_match_result *result = pb_match_result_create(3);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->refcount, 1);
    EXPECT_EQ(result->template_count, 3);
    int minus_ones = 0;
    for (int t = 0; t < 3; ++t) {
        for (const pb_match_result_link &link : result->templates[t].links) {
            minus_ones += link.first_accept == -1;
            EXPECT_EQ(link.compared, 0);
            EXPECT_EQ(link.best_score, 0);
            EXPECT_EQ(link.lower_than_previous, 0);
        }
    }
    // Three templates with five links each; the total also fixes the number of links per template.
    EXPECT_EQ(minus_ones, 15);
    EXPECT_EQ(result->decision, 0);
    EXPECT_EQ(result->alignment, nullptr);
    EXPECT_EQ(result->feature_count, 0);
    EXPECT_EQ(result->matching_template_index, 0);
    // The per-template records follow the record in its one allocation.
    EXPECT_EQ(static_cast<void *>(result->templates), static_cast<void *>(result + 1));
    pb_match_result_delete(result);

    pb_match_result *largest = pb_match_result_create(255);
    ASSERT_NE(largest, nullptr);
    // The last link of the last template lies at the far end of the largest allocation, so this
    // read shows that initialisation reaches it.
    EXPECT_EQ(largest->templates[254].links[4].first_accept, -1);
    pb_match_result_delete(largest);
    pb_match_result *none = pb_match_result_create(0);
    ASSERT_NE(none, nullptr);
    pb_match_result_delete(none);
    // Counts from 0 to 255 are accepted; the values just outside give null.
    EXPECT_EQ(pb_match_result_create(256), nullptr);
    EXPECT_EQ(pb_match_result_create(-1), nullptr);
}

TEST(PbMatchResultRecord, DeleteReleasesAlignmentTemplateAndImage) {
    pb_match_result *result = pb_match_result_create(1);
    pb_alignment *a = pb_alignment_create(0, 0, 0);
    pb_template *t = pb_template_create(67, bytes, 3);
    pb_image *image = pb_image_create(1, 1, 500, 500, nullptr, 0);
    ASSERT_TRUE(result && a && t && image);
    // The result releases what its fields hold, so each gets a reference of its own and the test
    // keeps the original.
    result->alignment = pb_alignment_retain(a);
    result->query_template = pb_template_retain(t);
    result->query_image = pb_image_retain(image);
    EXPECT_EQ(pb_match_result_retain(result), result);
    pb_match_result_delete(result);
    EXPECT_EQ(a->refcount, 2);
    pb_match_result_delete(result);
    EXPECT_EQ(a->refcount, 1);
    EXPECT_EQ(pb_template_get_num_refs(t), 1);
    EXPECT_EQ(pb_image_get_num_refs(image), 1);
    pb_alignment_delete(a);
    pb_template_delete(t);
    pb_image_delete(image);
    pb_match_result_delete(nullptr);
    EXPECT_EQ(pb_match_result_retain(nullptr), nullptr);
}

TEST(PbMatchRecordsMemory, ConstructorsFailWhole) {
    for_each_allocation_failure([](AllocHook &hook) {
        pb_template *t = pb_template_create(67, bytes, 3);
        pb_alignment *a = pb_alignment_create(1, 2, 3);
        // The same template fills both places, so a successful match adds two references to it.
        pb_match *match = pb_match_create(t, t, 1, 1, a);
        pb_match_result *result = pb_match_result_create(2);
        // Only a run without a failed allocation must yield both records; in the others any
        // pointer may be null.
        if (hook.failures() == 0) {
            EXPECT_TRUE(match && result);
        }
        if (t) {
            // 1 + 2 = 3 with a match; a failed create must leave the count at 1, with no reference
            // taken and forgotten.
            EXPECT_EQ(pb_template_get_num_refs(t), match ? 3 : 1);
        }
        if (a) {
            EXPECT_EQ(a->refcount, match ? 2 : 1);
        }
        pb_match_delete(match);
        pb_match_result_delete(result);
        pb_alignment_delete(a);
        pb_template_delete(t);
    });
}
