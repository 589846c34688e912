// Output formats of the extractor from a record filled by hand: what each flag word adds to
// each format, read back by the library's readers and checked against the records' layout.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../detail/template_output.h"
#include "bal_extract_template.h"
#include "halvo_test_alloc.h"
#include "halvo_test_bytes.h"
#include "halvo_test_handles.h"
#include "lib_memory.h"
#include "minutiae.h"
#include "pb_ansi378.h"
#include "pb_cc_fusion.h"
#include "pb_compact_card.h"
#include "pb_fusion.h"
#include "pb_iso19794.h"
#include "pb_iso19794_ext.h"
#include "pb_pbimage.h"
#include "pb_template.h"
#include "record_checks.h"

using halvo::detail::keep_card_range;
using halvo::detail::template_from_output;
using halvo::detail::write_template;
using halvo::test::Bytes;
using halvo::test::check_layout;
using halvo::test::expect_same_minutiae;
using halvo::test::Precision;
using Record = halvo::test::RecordHandle;
using halvo::test::LaidOut;
using halvo::test::Layout;

namespace {

// With 12-pixel blocks the height does not divide evenly (400 / 12 = 33.3) while the width does
// (300 / 12 = 25), so grids that count whole blocks and grids that cover the image differ in rows:
// 33 against 34.
constexpr uint16_t kRows = 400, kCols = 300;

// Allocates with the library's own allocator, so the buffer can hang in a record next to the
// library's buffers. Each byte depends only on its index, which lets a test spot shifted or cut
// data.
uint8_t *filled(size_t n, uint8_t (*value)(size_t)) {
    uint8_t *p = static_cast<uint8_t *>(lib_malloc(n));
    for (size_t i = 0; i < n; ++i) p[i] = value(i);
    return p;
}

// Gives the field 33 x 25 = 825 block values and nine fine values per block, 7425 in all. Both
// grids run the same function from index 0, so the first 825 fine bytes equal the block values.
void field(bal_feature_field &f, uint8_t (*value)(size_t)) {
    f.rows = 33;
    f.cols = 25;
    f.block_size = 12;
    f.data = filled(size_t(f.rows) * f.cols, value);
    f.fine_data = filled(9 * size_t(f.rows) * f.cols, value);
}

// Five minutiae inside a 400 x 300 image, two cores, a delta, the zonal grid of 12-pixel
// cells that covers the image, both fields with their fine grids and a curvature summary.
Record record() {
    Record r(pb_template_container_alloc());
    minutiae_set &s = r->set;
    // The first two values are y and x. The second entry sits on the last pixel of the image (399,
    // 299) with the highest byte angle, and the third has quality 0, so the ends of the ranges
    // pass through each writer too.
    const bal_minutia m[] = {{10, 20, 0, 1, 40, 7},
                             {399, 299, 255, 2, 100, 3},
                             {150, 5, 64, 1, 0, 0},
                             {77, 160, 130, 2, 55, 9},
                             {200, 150, 191, 1, 1, 15}};
    s.count = uint8_t(std::size(m));
    std::copy(std::begin(m), std::end(m), s.minutiae);
    s.rows = kRows;
    s.cols = kCols;
    // The ISO, ANSI, card and EHM writers refuse another resolution; a test below sets 250 to show
    // it.
    s.resolution = BAL_RESOLUTION_PPCM;
    s.product_id = 0x000B0120;
    s.finger_position = 2;
    s.impression_type = 0;
    s.image_quality = 61;
    // Two cores against one delta: a writer or reader that swaps the two lists shows up in the
    // counts.
    r->cores.count = 2;
    r->cores.points[0] = {120, 140, 70, 0, 0, 1};
    r->cores.points[1] = {180, 100, 10, 0, 0, 1};
    r->deltas.count = 1;
    // The three delta angles lie 85 units apart (20, 105, 190), about a third of the 256-unit
    // turn.
    r->deltas.points[0] = {300, 60, 20, 105, 190, 1};
    bal_zonal_quality &z = r->zonal_quality;
    // 34 rows of 12 pixels reach 408 and so cover all 400; 33 would leave the last four pixel rows
    // without a cell.
    z.rows = 34;
    z.cols = 25;
    z.cell_height = z.cell_width = 12;
    // Stays within 0 to 100 and repeats only after 101 cells, which is no multiple of the 25-cell
    // row, so neighbouring rows differ.
    z.data = filled(size_t(z.rows) * z.cols, [](size_t i) { return uint8_t(i * 7 % 101); });
    // Every fifth cell is 0 and the others lie between 64 and 191.
    field(r->orientation_field, [](size_t i) { return uint8_t(i % 5 == 0 ? 0 : 64 + i % 128); });
    field(r->frequency_field, [](size_t i) { return uint8_t(i % 41); });
    const uint8_t curvature[4] = {12, 200, 34, 56};
    std::memcpy(r->ridge_curvature, curvature, 4);
    return r;
}

// What one call of the writer gave. The code starts at -1, so a result that was never set does not
// read as success.
struct Written {
    int rc = -1;
    Bytes bytes;
};

// Runs the writer once and copies its output into a vector, so callers have no library buffer to
// release. A success may come with empty bytes: that is how a format the writer does not handle
// looks.
Written write(minutiastruct *r, uint16_t flags, uint8_t format, const uint8_t *pixels = nullptr) {
    // Neither null nor zero on purpose: a writer that returns without setting its outputs must not
    // look like one that cleared them.
    uint8_t *out = reinterpret_cast<uint8_t *>(1);
    uint32_t length = 1;
    Written w;
    w.rc = write_template(r, flags, format, 64, pixels, kRows, kCols, &out, &length);
    if (out) w.bytes.assign(out, out + length);
    bal_free_template(out);
    // A failure must hand back a null pointer as well as a code. The check only compares the
    // pointer, so it may follow the release.
    if (w.rc != 0) {
        EXPECT_EQ(out, nullptr);
    }
    return w;
}

}  // namespace

// Minutiae ordering: five minutiae with ties in every key; ties keep their order.
TEST(SortMinutiae, EveryOrderCodeIsAStableSortByItsKey) {
    // (y, x, angle, quality); A and E share their position, A and C their quality.
    const bal_minutia m[5] = {{10, 5, 200, 1, 50, 0},
                              {3, 5, 10, 1, 70, 0},
                              {10, 2, 10, 1, 50, 0},
                              {3, 9, 128, 1, 20, 0},
                              {10, 5, 64, 1, 70, 0}};
    // The centre (cy, cx) matters to the distance orders 4 and 20 only. The wanted order is
    // spelled with the letters A to E for the entries of m.
    struct Case {
        uint8_t order;
        int32_t cy, cx;
        const char *want;
    };
    // Codes 1 to 5 sort by x then y, y then x, angle, distance from the centre, and quality;
    // adding 16 turns the direction. Under 1, A, B and E share x = 5 and B goes first for its y of
    // 3. A and E tie fully and stay in that order under 17 too, so descending is not the ascending
    // list reversed. For 4 the squared distances from (0, 0) are B 34, D 90, C 104, A and E 125;
    // from (10, 5) they are A and E 0, C 9, B 49, D 65. Other codes change nothing.
    const Case cases[] = {
        {1, 0, 0, "CBAED"},  {17, 0, 0, "DAEBC"}, {2, 0, 0, "BDCAE"},  {18, 0, 0, "AECDB"}, {3, 0, 0, "BCEDA"},
        {19, 0, 0, "ADEBC"}, {4, 0, 0, "BDCAE"},  {20, 0, 0, "AECDB"}, {4, 10, 5, "AECBD"}, {5, 0, 0, "DACBE"},
        {21, 0, 0, "BEACD"}, {0, 0, 0, "ABCDE"},  {6, 0, 0, "ABCDE"},  {16, 0, 0, "ABCDE"}, {22, 0, 0, "ABCDE"},
    };
    for (const Case &c : cases) {
        minutiae_set s{};
        std::copy(std::begin(m), std::end(m), s.minutiae);
        s.count = 5;
        bal_sort_minutiae(&s, c.order, c.cy, c.cx);
        std::string got;
        // Names each sorted entry by comparing the whole record, not just its key. A record
        // altered or lost in the sort matches no letter and leaves the string too short.
        for (int i = 0; i < 5; ++i)
            for (int k = 0; k < 5; ++k)
                if (std::memcmp(&s.minutiae[i], &m[k], sizeof(bal_minutia)) == 0) got += char('A' + k);
        EXPECT_EQ(got, c.want) << "order " << int(c.order) << " centre (" << c.cy << ", " << c.cx << ")";
    }
    // Only the first count entries move.
    minutiae_set s{};
    std::copy(std::begin(m), std::end(m), s.minutiae);
    // Sorting A, B and C by x puts C first and leaves D (angle 128) and E (angle 64) in place. Had
    // all five been sorted, E would come before D and the last two checks would fail.
    s.count = 3;
    bal_sort_minutiae(&s, 1, 0, 0);
    EXPECT_EQ(s.minutiae[0].x, 2);
    EXPECT_EQ(s.minutiae[3].angle, 128);
    EXPECT_EQ(s.minutiae[4].angle, 64);
    bal_sort_minutiae(nullptr, 1, 0, 0);
}

// ISO records: the edition the flag word picks and the extended data blocks it asks for, in
// the order cores and deltas, zonal quality, orientation field, frequency field.
TEST(TemplateOutput, IsoRecordsCarryTheAskedBlocksInOrder) {
    constexpr uint16_t kAll = BAL_EXTRACT_CORES | BAL_EXTRACT_DELTAS | BAL_EXTRACT_ZONAL_QUALITY |
                              BAL_EXTRACT_ORIENTATION_FIELD | BAL_EXTRACT_FREQUENCY_FIELD;
    struct Case {
        uint16_t flags;
        Layout layout;
        std::vector<uint16_t> blocks;
    };
    // Cores and deltas share block 0x0002, so asking for deltas alone still produces it; the
    // counts read back below tell whether the cores stayed out. The version flag changes the
    // edition but not the blocks.
    const Case cases[] = {
        {0, Layout::Iso2005, {}},
        {kAll, Layout::Iso2005, {0x0002, 0x0003, 0xED0F, 0xEDFF}},
        {kAll | BAL_EXTRACT_VERSION_3, Layout::Iso2011, {0x0002, 0x0003, 0xED0F, 0xEDFF}},
        {BAL_EXTRACT_DELTAS | BAL_EXTRACT_FREQUENCY_FIELD | BAL_EXTRACT_VERSION_3, Layout::Iso2011, {0x0002, 0xEDFF}},
        {BAL_EXTRACT_ZONAL_QUALITY, Layout::Iso2005, {0x0003}},
    };
    Record r = record();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        const Written w = write(r.get(), c.flags, BAL_FORMAT_ISO);
        ASSERT_EQ(w.rc, PB_FMR_OK);
        LaidOut laid;
        ASSERT_TRUE(check_layout(w.bytes, c.layout, &laid));
        EXPECT_EQ(laid.block_types, c.blocks);
        EXPECT_EQ(pb_is_iso19794_2(w.bytes.data(), uint32_t(w.bytes.size())), PB_FMR_OK);
        minutiae_set back{};
        ASSERT_EQ(pb_iso19794_2_to_minutiastruct(w.bytes.data(), uint32_t(w.bytes.size()), &back), PB_FMR_OK);
        expect_same_minutiae(r->set, back, Precision::Exact);
        EXPECT_EQ(back.rows, kRows);
        EXPECT_EQ(back.cols, kCols);

        bal_ref_points cores{}, deltas{};
        ASSERT_EQ(pb_iso19794_2_to_ref_points(w.bytes.data(), uint32_t(w.bytes.size()), &cores, &deltas), 0);
        EXPECT_EQ(cores.count, (c.flags & BAL_EXTRACT_CORES) ? 2 : 0);
        EXPECT_EQ(deltas.count, (c.flags & BAL_EXTRACT_DELTAS) ? 1 : 0);
        bal_feature_field orientation{};
        const int found = pb_iso19794_2_to_orientation_field(w.bytes.data(), uint32_t(w.bytes.size()), &orientation);
        // The reader reports a record without the field as malformed, the same code as for a
        // damaged one, so here that code is the expected answer whenever the flag is off.
        EXPECT_EQ(found, (c.flags & BAL_EXTRACT_ORIENTATION_FIELD) ? PB_FMR_OK : PB_FMR_MALFORMED);
        if (found == PB_FMR_OK) {
            EXPECT_EQ(orientation.rows, 33);
            EXPECT_EQ(0, std::memcmp(orientation.data, r->orientation_field.data, 33 * 25));
        }
        // The reader's field belongs to the caller. The structure starts zeroed, so no stale
        // pointer is released when the field was not found.
        lib_free(orientation.data);
    }
}

TEST(TemplateOutput, AnsiRecordsOfBothVersions) {
    Record r = record();
    for (const auto &[flags, layout] :
         {std::pair{uint16_t(0), Layout::Ansi2004},
          std::pair{uint16_t(BAL_EXTRACT_VERSION_3 | BAL_EXTRACT_CORES), Layout::Ansi030}}) {
        const Written w = write(r.get(), flags, BAL_FORMAT_ANSI);
        ASSERT_EQ(w.rc, PB_FMR_OK);
        LaidOut laid;
        ASSERT_TRUE(check_layout(w.bytes, layout, &laid));
        minutiae_set back{};
        ASSERT_EQ(pb_ansi378_to_minutiastruct(w.bytes.data(), uint32_t(w.bytes.size()), &back), PB_FMR_OK);
        // ANSI 378 counts angles in steps of two degrees, coarser than the 256 steps of a byte
        // angle, so angles cannot be compared exactly as they are for ISO.
        expect_same_minutiae(r->set, back, Precision::AnsiAngle);
        EXPECT_EQ(back.product_id, r->set.product_id);
    }
}

// Cards: the plain card (with the proprietary extension on request), the fusion form when
// both fields are asked for (with the image, its size and the curvature summary on request)
// and the EHM form, which always carries the fields.
TEST(TemplateOutput, CardFormsHoldTheMinutiaeAndTheAskedParts) {
    constexpr uint16_t kFields = BAL_EXTRACT_ORIENTATION_FIELD | BAL_EXTRACT_FREQUENCY_FIELD;
    std::vector<uint8_t> pixels(size_t(kRows) * kCols);
    // The values wrap modulo 256 and differ from one row to the next, so a shifted or transposed
    // image does not compare equal.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 13);
    struct Case {
        const char *name;
        uint16_t flags;
        uint8_t format;
        bool proprietary, fields, image, curvature;
        uint16_t size_rows, size_cols;  // of the image-size part; 0 when none
    };
    // The image size goes with the fusion form, whether or not the image itself is embedded; the
    // plain card and the EHM form have none. At half resolution the 400 x 300 input is recorded as
    // 800 x 600. The EHM case sets no field flag and still expects the fields.
    const Case cases[] = {
        {"card", BAL_EXTRACT_VERSION_3, BAL_FORMAT_COMPACT_CARD, false, false, false, false, 0, 0},
        {"card with extension", BAL_EXTRACT_PROPRIETARY, BAL_FORMAT_COMPACT_CARD, true, false, false, false, 0, 0},
        {"one field is no fusion form", BAL_EXTRACT_ORIENTATION_FIELD, BAL_FORMAT_COMPACT_CARD, false, false, false,
         false, 0, 0},
        {"fusion", kFields | BAL_EXTRACT_PROPRIETARY, BAL_FORMAT_COMPACT_CARD, true, true, false, false, kRows, kCols},
        {"fusion with image and curvature", kFields | BAL_EXTRACT_EMBED_IMAGE | BAL_EXTRACT_RIDGE_CURVATURE,
         BAL_FORMAT_COMPACT_CARD, false, true, true, true, kRows, kCols},
        {"half resolution: the size of the full image", kFields | BAL_EXTRACT_HALF_RESOLUTION, BAL_FORMAT_COMPACT_CARD,
         false, true, false, false, 2 * kRows, 2 * kCols},
        {"ehm", BAL_EXTRACT_PROPRIETARY, BAL_FORMAT_EHM, true, true, false, false, 0, 0},
    };
    Record r = record();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Written w = write(r.get(), c.flags, c.format, pixels.data());
        ASSERT_EQ(w.rc, PB_FMR_OK);
        const uint32_t size = uint32_t(w.bytes.size());
        pb_fusion_part card{}, spectral{}, image{}, dims{};
        // The splitter takes all three forms, a plain card included, where the parts other than
        // the card come back with size 0.
        ASSERT_EQ(pb_fusion_to_parts(w.bytes.data(), size, &card, &spectral, &image, &dims), PB_FUSION_OK);
        // A plain card and a fusion form both begin with 0x7F, so the first byte singles out only
        // the EHM form; the parts tell the other two apart.
        EXPECT_EQ(w.bytes[0], c.format == BAL_FORMAT_EHM ? PB_CC_TAG_EHM : 0x7F);
        minutiae_set back{};
        ASSERT_EQ(pb_convert_iso_compactcard_to_minutiastruct(card.data, card.size, &back), PB_FMR_OK);
        // One card unit of 0.1 mm is about 1.97 pixels, so positions come back rounded.
        expect_same_minutiae(r->set, back, Precision::Card);
        tlv_object extension{};
        EXPECT_EQ(pb_cc_read_extended_data(card.data, card.size, 0, PB_CC_TAG_PROPRIETARY_MINUTIAE, &extension) == 0,
                  c.proprietary);
        EXPECT_EQ(spectral.size != 0, c.fields);
        if (c.image) {
            const uint8_t *decoded = nullptr;
            uint16_t rows = 0, cols = 0;
            ASSERT_EQ(
                pb_fusion_pbimage_to_parts(image.data, image.size, &decoded, &rows, &cols, nullptr, nullptr, nullptr),
                PB_RC_OK);
            ASSERT_EQ(rows * cols, int(pixels.size()));
            // Byte for byte equal: embedding must lose nothing.
            EXPECT_EQ(0, std::memcmp(decoded, pixels.data(), pixels.size()));
        } else {
            EXPECT_EQ(image.size, 0u);
        }
        uint16_t rows = 0, cols = 0;
        uint8_t quality = 0;
        if (c.size_rows) {
            ASSERT_EQ(pb_fusion_idim_to_parts(dims.data, dims.size, &rows, &cols, &quality), 0);
            EXPECT_EQ(rows, c.size_rows);
            EXPECT_EQ(cols, c.size_cols);
            EXPECT_EQ(quality, r->set.image_quality);
        } else {
            EXPECT_EQ(dims.size, 0u);
        }
        const uint8_t *curvature = nullptr;
        uint32_t curvature_size = 0;
        // The tag lookup named for EHM also searches the fusion form, the only one here that
        // carries the curvature.
        const int has_curvature =
            pb_ehm_to_tag(w.bytes.data(), size, PB_CC_TAG_RIDGE_CURVATURE, &curvature, &curvature_size);
        EXPECT_EQ(has_curvature == PB_RC_OK, c.curvature);
        if (c.curvature) {
            EXPECT_EQ(Bytes(curvature, curvature + curvature_size), Bytes(r->ridge_curvature, r->ridge_curvature + 4));
        }
    }
}

// A card coordinate is one byte of 0.1 mm; up to 492 pixels (250 units) the conversion leaves
// the positions where they are.
TEST(TemplateOutput, CardsLeaveOutMinutiaeTheyCannotPlace) {
    // The angles 1 to 6 serve as labels to show who survives. The limit holds for each axis on its
    // own: 493 fails by y alone and 504 by x alone, while (492, 492) just fits. Survivors close up
    // in their old order.
    minutiae_set s{};
    const bal_minutia m[] = {{492, 492, 1, 1, 50, 5}, {493, 10, 2, 1, 50, 5},  {10, 504, 3, 2, 50, 5},
                             {0, 0, 4, 2, 50, 5},     {600, 700, 5, 1, 50, 5}, {200, 100, 6, 1, 50, 5}};
    std::copy(std::begin(m), std::end(m), s.minutiae);
    s.count = 6;
    keep_card_range(&s);
    ASSERT_EQ(s.count, 3);
    EXPECT_EQ(s.minutiae[0].angle, 1);
    EXPECT_EQ(s.minutiae[1].angle, 4);
    EXPECT_EQ(s.minutiae[2].angle, 6);

    // Through the writer: a 600-row record whose minutiae span more than a card holds.
    Record r = record();
    // The image is made taller as well, so that the minutia moved to y = 650 still lies inside it
    // and is left out for the card's range alone.
    r->set.rows = 700;
    r->set.minutiae[0].y = 650;
    const Written w = write(r.get(), 0, BAL_FORMAT_COMPACT_CARD);
    ASSERT_EQ(w.rc, PB_FMR_OK);
    minutiae_set back{};
    ASSERT_EQ(pb_convert_iso_compactcard_to_minutiastruct(w.bytes.data(), uint32_t(w.bytes.size()), &back), PB_FMR_OK);
    // The first minutia is gone, so the one at y = 399 moves up to index 0.
    ASSERT_EQ(back.count, 4);
    EXPECT_NEAR(back.minutiae[0].y, 399, 1);  // through 0.1 mm units
}

TEST(TemplateOutput, OtherFormatsWriteNothingAndWrongResolutionIsRefused) {
    Record r = record();
    // The writer treats an unhandled format as success without output; template_from_output,
    // tested below, is what turns that pair into a failure.
    for (uint8_t format : {0, 5, 7, 8, 9, 255}) {
        const Written w = write(r.get(), BAL_EXTRACT_CORES, format);
        EXPECT_EQ(w.rc, PB_FMR_OK);
        EXPECT_TRUE(w.bytes.empty());
    }
    r->set.resolution = 250;
    for (uint8_t format : {BAL_FORMAT_ISO, BAL_FORMAT_COMPACT_CARD, BAL_FORMAT_ANSI, BAL_FORMAT_EHM}) {
        // Created after the record, so it counts only what the writer allocates: a refusal must
        // leave nothing behind.
        halvo::test::AllocHook hook;
        EXPECT_EQ(write(r.get(), 0, format).rc, PB_FMR_MALFORMED) << int(format);
        EXPECT_EQ(hook.live(), 0);
    }
}

// Every allocation failure ends in no output with out-of-memory, except where a writer of the
// forms answers for itself: the EHM writer reports a failure after parsing the card as refused
// (3) and a failed parse as malformed (5); the fusion writer leaves out an image it cannot
// encode and still writes the form.
TEST(TemplateOutput, EveryAllocationFailureGivesNoMemoryAndNoOutput) {
    constexpr uint16_t kAll = BAL_EXTRACT_CORES | BAL_EXTRACT_DELTAS | BAL_EXTRACT_ZONAL_QUALITY |
                              BAL_EXTRACT_ORIENTATION_FIELD | BAL_EXTRACT_FREQUENCY_FIELD | BAL_EXTRACT_PROPRIETARY |
                              BAL_EXTRACT_RIDGE_CURVATURE | BAL_EXTRACT_EMBED_IMAGE;
    const std::vector<uint8_t> pixels(size_t(kRows) * kCols, 128);
    Record r = record();
    for (uint8_t format : {BAL_FORMAT_ISO, BAL_FORMAT_COMPACT_CARD, BAL_FORMAT_ANSI, BAL_FORMAT_EHM}) {
        SCOPED_TRACE(int(format));
        // The same record serves every run, so a failed write must leave it usable for the next.
        // An ASSERT inside the lambda ends only that run.
        halvo::test::for_each_allocation_failure([&](halvo::test::AllocHook &hook) {
            const Written w = write(r.get(), kAll, format, pixels.data());
            if (hook.failures() == 0) {
                EXPECT_EQ(w.rc, PB_FMR_OK);
            } else if (w.rc == PB_FMR_OK) {
                // Success despite a failed allocation is accepted in one case only: a card format
                // whose image part is missing.
                pb_fusion_part image{};
                ASSERT_EQ(format, BAL_FORMAT_COMPACT_CARD);
                ASSERT_EQ(
                    pb_fusion_to_parts(w.bytes.data(), uint32_t(w.bytes.size()), nullptr, nullptr, &image, nullptr),
                    PB_FUSION_OK);
                EXPECT_EQ(image.size, 0u);
            } else if (format == BAL_FORMAT_EHM && w.rc != PB_FMR_NO_MEMORY) {
                EXPECT_TRUE(w.rc == PB_CC_REFUSED || w.rc == PB_FMR_MALFORMED) << w.rc;
            } else {
                EXPECT_EQ(w.rc, PB_FMR_NO_MEMORY);
            }
        });
    }
}

// The template an extractor hands out: a success without output is a failure, not an empty
// success; the image layer's codes are converted; the buffer is released on every path.
TEST(TemplateOutput, ResultAndOutputBecomeATemplateOrACode) {
    // result and output are what the writer returned, want is the code the caller sees.
    struct Case {
        int result;
        bool output;
        pb_rc want;
    };
    const Case cases[] = {{0, true, PB_RC_OK},
                          {0, false, PB_RC_FAILED},
                          {9, false, PB_RC_NO_MEMORY},
                          {13, false, PB_RC_FAILED},
                          {14, false, PB_RC_BAD_ARGUMENT},
                          {24, false, PB_RC_NOT_SUPPORTED},
                          {PB_FMR_MALFORMED, true, PB_RC_REFUSED}};
    for (const Case &c : cases) {
        halvo::test::AllocHook hook;
        // template_from_output takes over the buffer whatever the result, so the test never frees
        // it. In the last case the buffer comes with an error code and must be dropped, which the
        // live count after the delete confirms.
        uint8_t *buffer = c.output ? static_cast<uint8_t *>(lib_malloc(3)) : nullptr;
        if (buffer) std::memcpy(buffer, "abc", 3);
        pb_template *t = nullptr;
        EXPECT_EQ(template_from_output(c.result, buffer, 3, PB_TEMPLATE_TYPE_ISO, &t), c.want) << c.result;
        EXPECT_EQ(t != nullptr, c.want == PB_RC_OK);
        if (t) {
            EXPECT_EQ(pb_template_get_data_size(t), 3u);
            EXPECT_EQ(pb_template_get_type(t), PB_TEMPLATE_TYPE_ISO);
        }
        pb_template_delete(t);
        EXPECT_EQ(hook.live(), 0);
    }
    halvo::test::for_each_allocation_failure([](halvo::test::AllocHook &hook) {
        // This allocation is part of the sweep as well: when it is the one that fails, the null
        // buffer counts as missing output and gives the plain failure code, while a later failure
        // gives out-of-memory.
        uint8_t *buffer = static_cast<uint8_t *>(lib_calloc(1, 8));
        pb_template *t = nullptr;
        const pb_rc rc = template_from_output(0, buffer, 8, PB_TEMPLATE_TYPE_ANSI, &t);
        EXPECT_EQ(rc, hook.failures() ? (buffer ? PB_RC_NO_MEMORY : PB_RC_FAILED) : PB_RC_OK);
        pb_template_delete(t);
    });
}
