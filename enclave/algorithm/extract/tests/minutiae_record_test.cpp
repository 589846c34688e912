#include <gtest/gtest.h>

#include <cstddef>

#include "halvo_test_alloc.h"
#include "lib_memory.h"
#include "minutiae.h"

using halvo::test::AllocHook;
using halvo::test::for_each_allocation_failure;

// Every position pair is row first; the writers and readers index these records by name,
// but the record's order is part of its definition.
static_assert(offsetof(bal_minutia, y) < offsetof(bal_minutia, x));
static_assert(offsetof(bal_ref_point, y) < offsetof(bal_ref_point, x));
static_assert(offsetof(minutiastruct, centre_y) < offsetof(minutiastruct, centre_x));
static_assert(offsetof(bal_feature_field, x_offset) < offsetof(bal_feature_field, y_offset));
static_assert(sizeof(minutiae_set::minutiae) / sizeof(bal_minutia) == 255);
static_assert(sizeof(bal_ref_points::points) / sizeof(bal_ref_point) == 4);

TEST(MinutiaeRecord, AllocatedZeroed) {
    minutiastruct *record = pb_template_container_alloc();
    ASSERT_NE(record, nullptr);
    const auto *bytes = reinterpret_cast<const unsigned char *>(record);
    size_t non_zero = 0;
    for (size_t i = 0; i < sizeof(minutiastruct); ++i) non_zero += bytes[i] != 0;
    EXPECT_EQ(non_zero, 0u);
    pb_template_container_free(record);
    pb_template_container_free(nullptr);
}

TEST(MinutiaeRecord, FreeReleasesEveryOwnedBuffer) {
    AllocHook hook;
    minutiastruct *record = pb_template_container_alloc();
    ASSERT_NE(record, nullptr);
    pb_template_container_free(record);  // nothing but the record
    EXPECT_EQ(hook.live(), 0);

    record = pb_template_container_alloc();
    ASSERT_NE(record, nullptr);
    uint8_t **buffers[] = {&record->zonal_quality.data,       &record->orientation_field.data,
                           &record->orientation_field.fine_data, &record->frequency_field.data,
                           &record->frequency_field.fine_data, &record->output_image};
    for (uint8_t **buffer : buffers) {
        *buffer = static_cast<uint8_t *>(lib_malloc(16));
        ASSERT_NE(*buffer, nullptr);
    }
    EXPECT_EQ(hook.live(), 7);
    pb_template_container_free(record);
    EXPECT_EQ(hook.live(), 0);
}

TEST(MinutiaeRecord, AllocFailureGivesNull) {
    for_each_allocation_failure([](AllocHook &hook) {
        minutiastruct *record = pb_template_container_alloc();
        EXPECT_EQ(record == nullptr, hook.failures() > 0);
        pb_template_container_free(record);
    });
}
