/*
 * Tests the template object itself: type codes, ownership of the data, comparison, reference
 * counts and behaviour when memory runs out. Templates either copy the shared five-byte array or
 * point at it, and address comparisons tell the two apart. Release order is observed through a
 * callback that reads the image's reference count while the template is being destroyed. Most
 * tests use raw pointers, so each reference taken must be matched by a delete.
 */
#include <gtest/gtest.h>

#include <vector>

#include "halvo_test_alloc.h"
#include "lib_memory.h"
#include "pb_template.h"

using halvo::test::AllocHook;
using halvo::test::for_each_allocation_failure;

namespace {

// Destruction log: the callback notes whether the template's image was still alive.
struct Probe {
    int calls = 0;
    // Stays -1 if the callback never ran or no image was set, which a real count cannot be
    // confused with.
    int image_refs_at_call = -1;
    // Borrowed: the probe takes no reference, so the test must hold its own until the callback has
    // run.
    pb_image *image = nullptr;
};
void probe_release(void *context) {
    auto *probe = static_cast<Probe *>(context);
    probe->calls++;
    if (probe->image) probe->image_refs_at_call = pb_image_get_num_refs(probe->image);
}

// Static storage matters here, because templates made by pb_template_create_mr keep this address
// instead of a copy.
const uint8_t bytes[5] = {10, 20, 30, 40, 50};

}  // namespace

// Codes 4, 5 and 6 are reported as 1, 2 and 3, and 73 and 74 as 67. The other codes tried,
// including 0, -5 and 255, come back unchanged, so an unknown type is passed through and not
// rejected.
TEST(PbTemplate, ReportedTypeCodes) {
    struct Case {
        int32_t stored, reported;
    };
    const Case cases[] = {{1, 1},   {2, 2},   {3, 3},   {4, 1},   {5, 2},   {6, 3},   {66, 66},  {67, 67},
                          {71, 71}, {72, 72}, {73, 67}, {74, 67}, {75, 75}, {77, 77}, {78, 78},  {79, 79},
                          {80, 80}, {81, 81}, {83, 83}, {84, 84}, {0, 0},   {-5, -5}, {255, 255}};
    pb_template *templ = pb_template_create(0, bytes, 5);
    ASSERT_NE(templ, nullptr);
    for (const Case &c : cases) {
        pb_template_set_type(templ, c.stored);
        EXPECT_EQ(templ->type, c.stored);  // stored unchanged
        EXPECT_EQ(pb_template_get_type(templ), c.reported) << c.stored;
    }
    pb_template_delete(templ);
}

// 67 pairs with 72 and 74 with 75, and other codes map to themselves. 73 has no fusion partner
// although it is reported as 67, so these functions work on the code as given, not on the reported
// one.
TEST(PbTemplate, FusionCodes) {
    struct Case {
        int32_t type, to, from, is_fusion;
    };
    const Case cases[] = {{67, 72, 67, 0}, {74, 75, 74, 0}, {72, 72, 67, 1}, {75, 75, 74, 1},
                          {73, 73, 73, 0}, {84, 84, 84, 0}, {0, 0, 0, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(pb_template_type_to_fusion(c.type), c.to) << c.type;
        EXPECT_EQ(pb_template_type_from_fusion(c.type), c.from) << c.type;
        EXPECT_EQ(pb_template_type_is_fusion(c.type), c.is_fusion) << c.type;
    }
}

// Compares a template that copies its data with ones made over the caller's memory. The const flag
// is 1 for the copy and 0 for pb_template_create_mr, while pb_template_create_mre takes it as an
// argument.
TEST(PbTemplate, OwnershipModes) {
    pb_template *owned = pb_template_create(67, bytes, 5);
    ASSERT_NE(owned, nullptr);
    EXPECT_NE(pb_template_get_data(owned), bytes);
    EXPECT_EQ(pb_template_get_data_size(owned), 5u);
    EXPECT_EQ(pb_template_get_mr_const(owned), 1);
    EXPECT_EQ(owned->data_referenced, 0);

    pb_template *mr = pb_template_create_mr(67, bytes, 5);
    ASSERT_NE(mr, nullptr);
    EXPECT_EQ(pb_template_get_data(mr), bytes);
    EXPECT_EQ(pb_template_get_mr_const(mr), 0);
    // The two hold different addresses with equal contents, so the comparison goes by bytes and
    // ignores who owns them.
    EXPECT_EQ(pb_template_is_copy(owned, mr), 1);

    pb_template *constant = pb_template_create_mre(67, bytes, 5, 1, nullptr, nullptr);
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(pb_template_get_mr_const(constant), 1);
    pb_template_set_mr_const(constant, 0);
    EXPECT_EQ(pb_template_get_mr_const(constant), 0);

    pb_template *empty = pb_template_create(67, nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(pb_template_get_data_size(empty), 0u);
    // Null data is accepted only with size 0; with a size of 3 both constructors return null.
    EXPECT_EQ(pb_template_create(67, nullptr, 3), nullptr);
    EXPECT_EQ(pb_template_create_mr(67, nullptr, 3), nullptr);

    for (pb_template *t : {owned, mr, constant, empty}) pb_template_delete(t);
}

TEST(PbTemplate, IsCopyComparesSizeStoredTypeAndBytes) {
    // Differs from the shared array in the last byte only, 51 against 50, so a comparison that
    // stops early would miss it.
    const uint8_t other[5] = {10, 20, 30, 40, 51};
    pb_template *a = pb_template_create(74, bytes, 5);
    pb_template *same = pb_template_create(74, bytes, 5);
    // 67 and 74 are both reported as 67, so this pair would pass if the reported type were
    // compared.
    pb_template *legacy_peer = pb_template_create(67, bytes, 5);  // same reported type only
    pb_template *shorter = pb_template_create(74, bytes, 4);
    pb_template *different = pb_template_create(74, other, 5);
    EXPECT_EQ(pb_template_is_copy(a, same), 1);
    EXPECT_EQ(pb_template_is_copy(a, legacy_peer), 0);
    EXPECT_EQ(pb_template_is_copy(a, shorter), 0);
    EXPECT_EQ(pb_template_is_copy(a, different), 0);
    EXPECT_EQ(pb_template_is_copy(a, nullptr), 0);
    for (pb_template *t : {a, same, legacy_peer, shorter, different}) pb_template_delete(t);
}

// Follows the image's count through the test: 1 when created, 2 once set on the template, 3 with
// the copy, 2 after the template is gone, 1 after the copy lets go of it.
TEST(PbTemplate, ReferencesImageAndReleaseOrder) {
    pb_image *image = pb_image_create(2, 2, 500, 500, nullptr, 0);
    ASSERT_NE(image, nullptr);
    Probe probe;
    probe.image = image;
    pb_template *templ = pb_template_create_mre(80, bytes, 5, 0, probe_release, &probe);
    ASSERT_NE(templ, nullptr);
    pb_template_set_image(templ, image);
    pb_template_set_image(templ, image);  // unchanged: no extra reference
    EXPECT_EQ(pb_image_get_num_refs(image), 2);
    EXPECT_EQ(pb_template_get_image(templ), image);

    pb_template *copy = pb_template_copy(templ);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(pb_template_get_image(copy), image);
    EXPECT_EQ(pb_image_get_num_refs(image), 3);
    EXPECT_EQ(copy->type, 80);
    // The copy has its own bytes and does not inherit the callback; otherwise the caller's context
    // would be released twice.
    EXPECT_EQ(copy->release, nullptr);
    EXPECT_EQ(pb_template_get_mr_const(copy), 1);
    EXPECT_NE(pb_template_get_data(copy), bytes);

    // Retaining returns the same pointer and adds a reference, so two deletes are needed, and the
    // callback runs at the second one only.
    EXPECT_EQ(pb_template_retain(templ), templ);
    EXPECT_EQ(pb_template_get_num_refs(templ), 2);
    pb_template_delete(templ);
    EXPECT_EQ(probe.calls, 0);
    pb_template_delete(templ);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(probe.image_refs_at_call, 3);  // the callback runs before the image is released
    EXPECT_EQ(pb_image_get_num_refs(image), 2);

    pb_template_set_image(copy, nullptr);
    EXPECT_EQ(pb_image_get_num_refs(image), 1);
    pb_template_delete(copy);
    pb_image_delete(image);
    pb_template_delete(nullptr);
    EXPECT_EQ(pb_template_retain(nullptr), nullptr);
    EXPECT_EQ(pb_template_get_num_refs(nullptr), 0);
}

// Repeats each constructor under allocation failures: the result must be null exactly when an
// allocation failed.
TEST(PbTemplateMemory, ConstructorsFailWhole) {
    for_each_allocation_failure([](AllocHook &hook) {
        pb_template *templ = pb_template_create(1, bytes, 5);
        EXPECT_EQ(templ == nullptr, hook.failures() > 0);
        pb_template_delete(templ);
    });
    for_each_allocation_failure([](AllocHook &hook) {
        Probe probe;
        pb_template *templ = pb_template_create_mre(1, bytes, 5, 0, probe_release, &probe);
        EXPECT_EQ(templ == nullptr, hook.failures() > 0);
        pb_template_delete(templ);
        // If creation failed, the callback has not run, so the caller still owns the data and must
        // release it. After success it runs once, when the template is deleted.
        EXPECT_EQ(probe.calls, templ ? 1 : 0);
    });
    for_each_allocation_failure([](AllocHook &hook) {
        pb_image *image = pb_image_create(1, 1, 500, 500, nullptr, 0);
        pb_template *source = pb_template_create(1, bytes, 5);
        // In some runs the failure hits the setup before the copy is tried. Either pointer may
        // then be null, and both are deleted before leaving the run.
        if (!image || !source) {
            EXPECT_GT(hook.failures(), 0);
            pb_template_delete(source);
            pb_image_delete(image);
            return;
        }
        pb_template_set_image(source, image);
        pb_template *copy = pb_template_copy(source);
        EXPECT_EQ(copy == nullptr, hook.failures() > 0);
        // With a copy the three references are the test's, the source's and the copy's; without
        // one the first two remain.
        EXPECT_EQ(pb_image_get_num_refs(image), copy ? 3 : 2);  // a failed copy holds nothing
        if (copy) {
            EXPECT_EQ(pb_template_get_image(copy), image);
            const uint8_t *data = pb_template_get_data(copy);
            EXPECT_EQ(std::vector<uint8_t>(data, data + pb_template_get_data_size(copy)),
                      std::vector<uint8_t>(bytes, bytes + 5));
        }
        pb_template_delete(copy);
        pb_template_delete(source);
        pb_image_delete(image);
    });
}
