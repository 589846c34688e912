// The embedded extractor tables on dev prints: every template type each table accepts is written
// and read back by the library's readers with the minutiae the pipeline found, the ISO and ANSI
// records pass an independent layout check, and the fusion forms that embed the image carry
// the pixels the pipeline saw, also when the image handed them over. Debug builds take one
// print; Release builds two of every database.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bal_extract_template.h"
#include "bal_image.h"
#include "embedded_extractor.h"
#include "halvo_test_data.h"
#include "halvo_test_handles.h"
#include "minutiae.h"
#include "pb_ansi378.h"
#include "pb_cc_fusion.h"
#include "pb_cc_normalize.h"
#include "pb_compact_card.h"
#include "pb_fusion.h"
#include "pb_image.h"
#include "pb_image_operations.h"
#include "pb_iso19794.h"
#include "pb_iso19794_ext.h"
#include "pb_pbimage.h"
#include "pb_session.h"
#include "pb_template.h"
#include "record_checks.h"

using halvo::test::Bytes;
using halvo::test::check_layout;
using halvo::test::expect_same_minutiae;
using halvo::test::Precision;
using Session = halvo::test::SessionHandle;
using Image = halvo::test::ImageHandle;
using Template = halvo::test::TemplateHandle;
using Record = halvo::test::RecordHandle;
using halvo::test::LaidOut;
using halvo::test::Layout;

namespace {

struct DevPrint {
    const char *db;
    int finger, impression;
    uint16_t dpi;
};
#ifdef NDEBUG
const DevPrint kPrints[] = {
    {"FVC2000_DB2_B", 101, 1, 500}, {"FVC2000_DB2_B", 106, 4, 500}, {"FVC2002_DB1_B", 101, 1, 500},
    {"FVC2002_DB1_B", 107, 5, 500}, {"FVC2002_DB3_B", 102, 2, 500}, {"FVC2002_DB3_B", 108, 6, 500},
    {"FVC2002_DB4_B", 103, 3, 500}, {"FVC2002_DB4_B", 109, 7, 500}, {"FVC2004_DB3_B", 104, 4, 512},
    {"FVC2004_DB3_B", 110, 8, 512},
};
#else
const DevPrint kPrints[] = {{"FVC2004_DB3_B", 101, 1, 512}};
#endif

struct Table {
    const char *name;
    const pb_extractorI *table;
    uint16_t mode;
};
const Table kTables[] = {
    {"full", &embedded_extractor, 0},
    {"speed", &embedded_speed_extractor, BAL_EXTRACT_SPEED},
    {"half resolution", &embedded_speedmem_extractor, BAL_EXTRACT_HALF_RESOLUTION},
};

bool load(const DevPrint &p, halvo::test::GreyImage &g) {
    const std::string path = halvo::test::fvc_image_path(p.db, p.finger, p.impression);
    return !path.empty() && halvo::test::read_pgm(path, g);
}

// The image the table's pipeline sees: the working geometry at the default 500 dpi.
Image working_image(pb_image *image, uint16_t mode) {
    embedded_geometry g{};
    EXPECT_EQ(embedded_working_geometry(pb_image_get_rows(image), pb_image_get_cols(image),
                                        pb_image_get_vertical_resolution(image), 500, mode, &g),
              PB_RC_OK);
    return Image(g.rescale ? pb_image_scale_size_res(image, g.rows, g.cols, g.resolution, g.resolution)
                           : pb_image_copy(image));
}

// The record the pipeline fills for the working image with the extractor's own request (cores
// and the card extension always, order 21, at most 64), optionally with both fields and
// normalised for a card as the card writers do.
Record reference(pb_image *work, uint16_t flags, bool card) {
    void *out = nullptr;
    const int rc = bal_extract_template(pb_image_get_pixels(work), pb_image_get_rows(work), pb_image_get_cols(work), 0,
                                        0, 0, 0, 64, 21, uint16_t(flags | BAL_EXTRACT_CORES | BAL_EXTRACT_PROPRIETARY),
                                        BAL_FORMAT_RECORD, &out, nullptr);
    EXPECT_EQ(rc, BAL_OK);
    Record r(static_cast<minutiastruct *>(out));
    if (r && card) pb_normalize_for_isocc(r.get());
    return r;
}

void check_iso(const Bytes &b, Layout layout, const minutiastruct &want) {
    LaidOut laid;
    ASSERT_TRUE(check_layout(b, layout, &laid));
    EXPECT_EQ(laid.rows, want.set.rows);
    EXPECT_EQ(laid.cols, want.set.cols);
    EXPECT_EQ(pb_is_iso19794_2(b.data(), uint32_t(b.size())), PB_FMR_OK);
    minutiae_set back{};
    ASSERT_EQ(pb_iso19794_2_to_minutiastruct(b.data(), uint32_t(b.size()), &back), PB_FMR_OK);
    expect_same_minutiae(want.set, back, Precision::Exact);
    bal_ref_points cores{}, deltas{};
    ASSERT_EQ(pb_iso19794_2_to_ref_points(b.data(), uint32_t(b.size()), &cores, &deltas), PB_FMR_OK);
    ASSERT_EQ(cores.count, want.cores.count);
    for (int i = 0; i < cores.count; ++i) {
        EXPECT_EQ(cores.points[i].y, want.cores.points[i].y);
        EXPECT_EQ(cores.points[i].x, want.cores.points[i].x);
    }
    EXPECT_EQ(deltas.count, 0);  // deltas are not asked for
}

void check_ansi(const Bytes &b, Layout layout, const minutiastruct &want) {
    LaidOut laid;
    ASSERT_TRUE(check_layout(b, layout, &laid));
    EXPECT_EQ(laid.rows, want.set.rows);
    minutiae_set back{};
    ASSERT_EQ(pb_ansi378_to_minutiastruct(b.data(), uint32_t(b.size()), &back), PB_FMR_OK);
    expect_same_minutiae(want.set, back, Precision::AnsiAngle);
}

// Card forms: the card (on its own, in the fusion form or in the EHM form) holds the minutiae
// and the card extension; the forms with fields hold the field object; the image forms the
// working image.
void check_card_form(const Bytes &b, int32_t type, const minutiastruct &want, pb_image *work) {
    pb_fusion_part card{}, fields{}, image{}, dims{};
    ASSERT_EQ(pb_fusion_to_parts(b.data(), uint32_t(b.size()), &card, &fields, &image, &dims), PB_FUSION_OK);
    EXPECT_EQ(b[0], type == PB_TEMPLATE_TYPE_EHM_CC ? PB_CC_TAG_EHM : 0x7F);
    minutiae_set back{};
    ASSERT_EQ(pb_convert_iso_compactcard_to_minutiastruct(card.data, card.size, &back), PB_FMR_OK);
    expect_same_minutiae(want.set, back, Precision::Card);
    tlv_object extension{};
    EXPECT_EQ(pb_cc_read_extended_data(card.data, card.size, 0, PB_CC_TAG_PROPRIETARY_MINUTIAE, &extension), 0);
    const bool has_fields = type != PB_TEMPLATE_TYPE_ISO_CC && type != PB_TEMPLATE_TYPE_ISO_CC_OLD;
    EXPECT_EQ(fields.size != 0, has_fields);
    const bool has_image = type == PB_TEMPLATE_TYPE_EHM_FUSION || type == PB_TEMPLATE_TYPE_EHM_HR_FUSION;
    ASSERT_EQ(image.size != 0, has_image);
    if (has_image) {
        const uint8_t *pixels = nullptr;
        uint16_t rows = 0, cols = 0;
        ASSERT_EQ(pb_fusion_pbimage_to_parts(image.data, image.size, &pixels, &rows, &cols, nullptr, nullptr, nullptr),
                  PB_RC_OK);
        ASSERT_EQ(rows, pb_image_get_rows(work));
        ASSERT_EQ(cols, pb_image_get_cols(work));
        EXPECT_EQ(0, std::memcmp(pixels, pb_image_get_pixels(work), size_t(rows) * cols));
    }
}

}  // namespace

TEST(EmbeddedPrints, EveryTypeOfEveryTableReadsBackWithTheSameMinutiae) {
    if (halvo::test::fvc_dir().empty()) GTEST_SKIP() << "no FVC data";
    Session session(pb_session_create());
    int checked = 0;
    for (const DevPrint &p : kPrints) {
        halvo::test::GreyImage g;
        if (!load(p, g)) continue;
        Image image(pb_image_create(uint16_t(g.rows), uint16_t(g.cols), p.dpi, p.dpi, g.pixels.data(), 0));
        for (const Table &t : kTables) {
            SCOPED_TRACE(testing::Message() << p.db << " " << p.finger << "_" << p.impression << ", " << t.name);
            const Image work = working_image(image.get(), t.mode);
            const Record plain = reference(work.get(), t.mode, false);
            const Record card = reference(work.get(), t.mode, true);
            const Record fields_card =
                reference(work.get(), t.mode | BAL_EXTRACT_ORIENTATION_FIELD | BAL_EXTRACT_FREQUENCY_FIELD, true);
            ASSERT_TRUE(plain && card && fields_card);
            EXPECT_GT(plain->set.count, 5);
            for (uint32_t type : {1u, 2u, 3u, 4u, 5u, 6u, 67u, 72u, 73u, 74u, 75u}) {
                SCOPED_TRACE(type);
                pb_template *made = nullptr;
                ASSERT_EQ(t.table->extract_template(session.get(), image.get(), nullptr, int32_t(type), &made),
                          PB_RC_OK);
                const Template tpl(made);
                EXPECT_EQ(pb_template_get_type(tpl.get()), embedded_find_template_type(type)->result_type);
                const Bytes b(pb_template_get_data(tpl.get()),
                              pb_template_get_data(tpl.get()) + pb_template_get_data_size(tpl.get()));
                switch (type) {
                    case 1:
                        check_iso(b, Layout::Iso2011, *plain);
                        break;
                    case 4:
                        check_iso(b, Layout::Iso2005, *plain);
                        break;
                    case 3:
                        check_ansi(b, Layout::Ansi030, *plain);
                        break;
                    case 6:
                        check_ansi(b, Layout::Ansi2004, *plain);
                        break;
                    case 2:
                    case 5:
                        check_card_form(b, int32_t(type), *card, work.get());
                        break;
                    default:
                        check_card_form(b, int32_t(type), *fields_card, work.get());
                        break;
                }
                ++checked;
            }
        }
        // The caller's image is mr-const: it keeps its pixels through every extraction.
        EXPECT_EQ(0, std::memcmp(pb_image_get_pixels(image.get()), g.pixels.data(), g.pixels.size()));
    }
    if (checked == 0) GTEST_SKIP() << "none of the prints found";
}

// Types 72 and 75 embed the pixels the pipeline worked on. An image that is not mr-const and
// held once in weak mode hands them over (at its own resolution) or lends a rescaled copy (at
// 512 dpi); either way the pixels must outlive the pipeline, which releases handed-over pixels
// right after its first stage, until the fusion form is written. AddressSanitizer sees any read
// of released pixels.
TEST(EmbeddedPrints, FusionTypesKeepHandedOverPixelsUntilTheFormIsWritten) {
    if (halvo::test::fvc_dir().empty()) GTEST_SKIP() << "no FVC data";
    halvo::test::GreyImage g;
    if (!load({"FVC2002_DB1_B", 101, 1, 500}, g)) GTEST_SKIP() << "FVC2002_DB1_B 101_1 not found";
    Session session(pb_session_create());
    for (uint16_t dpi : {500, 512}) {
        for (int32_t type : {PB_TEMPLATE_TYPE_EHM_FUSION, PB_TEMPLATE_TYPE_EHM_HR_FUSION}) {
            SCOPED_TRACE(testing::Message() << "type " << type << " at " << dpi << " dpi");
            Image expected;
            {
                const Image source(pb_image_create(uint16_t(g.rows), uint16_t(g.cols), dpi, dpi, g.pixels.data(), 0));
                expected = working_image(source.get(), 0);
            }
            Image image(pb_image_create(uint16_t(g.rows), uint16_t(g.cols), dpi, dpi, g.pixels.data(), 0));
            pb_image_set_mr_const(image.get(), 0);
            pb_image_mr_weak(image.get());
            pb_template *made = nullptr;
            ASSERT_EQ(embedded_extractor.extract_template(session.get(), image.get(), nullptr, type, &made), PB_RC_OK);
            const Template tpl(made);
            // The image gave its pixels away (500 dpi) or released them after the copy (512).
            EXPECT_EQ(pb_image_get_pixels(image.get()), nullptr);
            const Bytes b(pb_template_get_data(made), pb_template_get_data(made) + pb_template_get_data_size(made));
            const Record want =
                reference(expected.get(), BAL_EXTRACT_ORIENTATION_FIELD | BAL_EXTRACT_FREQUENCY_FIELD, true);
            check_card_form(b, type, *want, expected.get());
        }
    }
}
