/*
 * Pins the memory layout of the minutiae record at compile time, then checks at run time how the
 * record is allocated and released. A field that changes order or width, or an array that changes
 * capacity, stops the build before a test can run. The tests pair pb_template_container_alloc with
 * pb_template_container_free, and AllocHook supplies the count of live blocks and the injected
 * failures.
 */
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
// This pair runs the other way from those above: x_offset comes before y_offset.
static_assert(offsetof(bal_feature_field, x_offset) < offsetof(bal_feature_field, y_offset));
static_assert(sizeof(minutiae_set::minutiae) / sizeof(bal_minutia) == 255);
static_assert(sizeof(bal_ref_points::points) / sizeof(bal_ref_point) == 4);

// Byte offsets that the field order and widths give under natural alignment; a reordered
// or widened field moves one of them.
static_assert(offsetof(bal_minutia, angle) == 4 && offsetof(bal_minutia, local_quality) == 7 &&
              sizeof(bal_minutia) == 8);
// The array starts at 2 and holds 255 entries of 8 bytes, so count lands at 2 + 255 * 8 = 2042. A
// change in capacity or entry size shifts every later offset here.
static_assert(offsetof(minutiae_set, minutiae) == 2 && offsetof(minutiae_set, count) == 2042 &&
              offsetof(minutiae_set, rows) == 2044 && offsetof(minutiae_set, resolution) == 2048 &&
              offsetof(minutiae_set, product_id) == 2052 && offsetof(minutiae_set, finger_position) == 2056 &&
              offsetof(minutiae_set, image_quality) == 2058 && sizeof(minutiae_set) == 2060);
// Four points of 12 bytes from offset 4 put count at 4 + 48 = 52.
static_assert(offsetof(bal_ref_point, angle3) == 6 && offsetof(bal_ref_point, angle_valid) == 8 &&
              offsetof(bal_ref_points, points) == 4 && offsetof(bal_ref_points, count) == 52);
static_assert(offsetof(minutiastruct, set) == 4 && offsetof(minutiastruct, cores) == 2064 &&
              offsetof(minutiastruct, deltas) == 2120);
// From the first pointer on, the offsets hold for 64-bit pointers.
static_assert(sizeof(void *) != 8 ||
              (offsetof(bal_zonal_quality, rows) == 16 && offsetof(bal_zonal_quality, cell_width) == 19 &&
               offsetof(bal_feature_field, block_size) == 18 && offsetof(bal_feature_field, x_offset) == 20 &&
               offsetof(bal_feature_field, fine_data) == 24 && offsetof(minutiastruct, zonal_quality) == 2176 &&
               offsetof(minutiastruct, orientation_field) == 2200 && offsetof(minutiastruct, frequency_field) == 2232 &&
               offsetof(minutiastruct, output_image) == 2272 && offsetof(minutiastruct, output_rows) == 2280 &&
               offsetof(minutiastruct, centre_y) == 2284 && offsetof(minutiastruct, quality) == 2292 &&
               offsetof(minutiastruct, foreground_area) == 2296 && offsetof(minutiastruct, ridge_curvature) == 2300 &&
               sizeof(minutiastruct) == 2304));

TEST(MinutiaeRecord, AllocatedZeroed) {
    minutiastruct *record = pb_template_container_alloc();
    ASSERT_NE(record, nullptr);
    const auto *bytes = reinterpret_cast<const unsigned char *>(record);
    size_t non_zero = 0;
    // Walking raw bytes rather than fields covers the padding too, and the sum tells a failing run
    // how many bytes were left dirty.
    for (size_t i = 0; i < sizeof(minutiastruct); ++i) non_zero += bytes[i] != 0;
    EXPECT_EQ(non_zero, 0u);
    pb_template_container_free(record);
    // Passes by returning normally; AllocFailureGivesNull relies on this when it frees a null
    // record.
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
    // Addresses of the pointers, so the loop can fill each one in place. A new owned buffer
    // belongs in this list, and the live count expected below rises with it.
    uint8_t **buffers[] = {&record->zonal_quality.data,          &record->orientation_field.data,
                           &record->orientation_field.fine_data, &record->frequency_field.data,
                           &record->frequency_field.fine_data,   &record->output_image};
    for (uint8_t **buffer : buffers) {
        *buffer = static_cast<uint8_t *>(lib_malloc(16));
        ASSERT_NE(*buffer, nullptr);
    }
    // Six buffers plus the record itself.
    EXPECT_EQ(hook.live(), 7);
    pb_template_container_free(record);
    // A buffer that the release skipped would keep this above zero.
    EXPECT_EQ(hook.live(), 0);
}

TEST(MinutiaeRecord, AllocFailureGivesNull) {
    for_each_allocation_failure([](AllocHook &hook) {
        minutiastruct *record = pb_template_container_alloc();
        // The equality checks both directions: an injected failure must give null, and a run
        // without one must give a record.
        EXPECT_EQ(record == nullptr, hook.failures() > 0);
        pb_template_container_free(record);
    });
}
