// The slice extractor on tall images made from dev prints: its minutiae agree with one
// extraction of the whole image. Debug builds take two prints; Release builds two of every
// database.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../../extract/tests/record_checks.h"
#include "bal_extract_template.h"
#include "embedded_extractor.h"
#include "halvo_test_data.h"
#include "halvo_test_handles.h"
#include "minutiae.h"
#include "pb_angles.h"
#include "pb_ansi378.h"
#include "pb_compact_card.h"
#include "pb_fusion.h"
#include "pb_image.h"
#include "pb_iso19794.h"
#include "pb_session.h"
#include "pb_slice_extractor.h"
#include "pb_template.h"
#include "template_fixtures.h"

using halvo::test::Bytes;
using halvo::test::check_layout;
using halvo::test::expect_same_minutiae;
using halvo::test::Precision;
using Session = halvo::test::SessionHandle;
using halvo::test::Image;
using halvo::test::LaidOut;
using halvo::test::Layout;
using halvo::test::Template;

namespace {

struct DevPrint {
    const char *db;
    int finger, impression;
};
#ifdef NDEBUG
const DevPrint kPrints[] = {
    {"FVC2000_DB2_B", 102, 1}, {"FVC2000_DB2_B", 107, 5}, {"FVC2002_DB1_B", 101, 1}, {"FVC2002_DB1_B", 106, 4},
    {"FVC2002_DB3_B", 103, 2}, {"FVC2002_DB3_B", 109, 6}, {"FVC2002_DB4_B", 104, 3}, {"FVC2002_DB4_B", 110, 7},
    {"FVC2004_DB3_B", 105, 1}, {"FVC2004_DB3_B", 108, 8},
};
#else
const DevPrint kPrints[] = {{"FVC2002_DB1_B", 101, 1}, {"FVC2004_DB3_B", 105, 1}};
#endif

using Grey = halvo::test::GreyImage;

bool load(const DevPrint &p, Grey &g) {
    const std::string path = halvo::test::fvc_image_path(p.db, p.finger, p.impression);
    return !path.empty() && halvo::test::read_pgm(path, g);
}

// The print twice, one copy below the other.
Grey stacked(const Grey &g) {
    Grey out{2 * g.rows, g.cols, g.pixels};
    out.pixels.insert(out.pixels.end(), g.pixels.begin(), g.pixels.end());
    return out;
}

// The band of `rows` rows across the print that holds the most ink (dark pixels), searched on
// a grid of 8 rows.
Grey band(const Grey &g, int rows) {
    long best = -1;
    int top = 0;
    for (int y = 0; y + rows <= g.rows; y += 8) {
        long ink = 0;
        for (int r = y; r < y + rows; r += 2)
            for (int c = 0; c < g.cols; c += 2) ink += 255 - g.pixels[size_t(r) * g.cols + c];
        if (ink > best) best = ink, top = y;
    }
    const auto from = g.pixels.begin() + long(size_t(top) * g.cols);
    return Grey{rows, g.cols, std::vector<uint8_t>(from, from + long(size_t(rows) * g.cols))};
}

std::vector<bal_minutia> minutiae_of(const pb_extractorI &table, pb_session *session, const Grey &g) {
    Image image(pb_image_create(uint16_t(g.rows), uint16_t(g.cols), 500, 500, g.pixels.data(), 0));
    pb_template *t = nullptr;
    EXPECT_EQ(table.extract_template(session, image.get(), nullptr, PB_TEMPLATE_TYPE_ISO, &t), PB_RC_OK);
    const Template held(t);
    minutiae_set set{};
    if (t) {
        EXPECT_EQ(pb_iso19794_2_to_minutiastruct(pb_template_get_data(t), pb_template_get_data_size(t), &set),
                  PB_FMR_OK);
    }
    return std::vector<bal_minutia>(set.minutiae, set.minutiae + set.count);
}

// The finger blocks of the fields in a type-67 template: the field object 0xC1 holds the block
// size, the low bytes of the row offset, rows, column offset, columns, then (orientation,
// frequency) per block; both are 0 outside the finger.
struct FingerBlocks {
    int block = 0, y_offset = 0, x_offset = 0, rows = 0, cols = 0;
    std::vector<bool> finger;
    bool at(int y, int x) const {
        if (block == 0) return false;
        const int r = (y - y_offset) / block, c = (x - x_offset) / block;
        return r >= 0 && c >= 0 && r < rows && c < cols && finger[size_t(r) * cols + c];
    }
};

FingerBlocks finger_blocks(const pb_extractorI &table, pb_session *session, const Grey &g) {
    Image image(pb_image_create(uint16_t(g.rows), uint16_t(g.cols), 500, 500, g.pixels.data(), 0));
    pb_template *t = nullptr;
    EXPECT_EQ(table.extract_template(session, image.get(), nullptr, PB_TEMPLATE_TYPE_EHM, &t), PB_RC_OK);
    const Template held(t);
    FingerBlocks f;
    pb_fusion_part part{};
    if (!t ||
        pb_fusion_to_parts(pb_template_get_data(t), pb_template_get_data_size(t), nullptr, &part, nullptr, nullptr) !=
            PB_FUSION_OK ||
        part.size < 5)
        return f;
    const uint8_t *v = part.data;
    f.block = v[0];
    f.y_offset = int8_t(v[1]);
    f.rows = v[2];
    f.x_offset = int8_t(v[3]);
    f.cols = v[4];
    EXPECT_GE(part.size, 5u + 2u * f.rows * f.cols);
    for (int i = 0; i < f.rows * f.cols; ++i) f.finger.push_back(v[5 + 2 * i] != 0 || v[6 + 2 * i] != 0);
    return f;
}

double distance(const bal_minutia &a, const bal_minutia &b) { return std::hypot(a.y - b.y, a.x - b.x); }

// Within the slice extractor's merge limits: closer than 5 pixels, directions less than 45
// degrees apart.
bool alike(const bal_minutia &a, const bal_minutia &b) {
    const int dy = a.y - b.y, dx = a.x - b.x;
    return pb_angle_difference(a.angle, b.angle) < 32 && dy * dy + dx * dx < 25;
}

struct Agreement {
    int whole = 0, found = 0, twice = 0;
};

// The whole-image minutiae in the slices' common area: at least 12 rows inside the top and
// bottom, and in a block that both the whole image's fields and the slices' stitched fields
// hold as finger. Found: a slice minutia lies within 8 pixels. Found twice: two slice minutiae
// within 8 pixels are within the merge limits of each other, which the whole image has no pair
// for.
Agreement agreement(const std::vector<bal_minutia> &whole, const std::vector<bal_minutia> &slices, int rows,
                    const FingerBlocks &whole_area, const FingerBlocks &slice_area) {
    Agreement a;
    for (const bal_minutia &w : whole) {
        if (w.y < 12 || w.y >= rows - 12 || !whole_area.at(w.y, w.x) || !slice_area.at(w.y, w.x)) continue;
        ++a.whole;
        bool found = false;
        int slice_pairs = 0, whole_pairs = 0;
        for (size_t i = 0; i < slices.size(); ++i) {
            if (distance(w, slices[i]) > 8) continue;
            found = true;
            for (size_t j = i + 1; j < slices.size(); ++j)
                slice_pairs += distance(w, slices[j]) <= 8 && alike(slices[i], slices[j]);
        }
        for (const bal_minutia &o : whole) whole_pairs += &o != &w && distance(w, o) <= 8 && alike(w, o);
        a.found += found;
        a.twice += slice_pairs > whole_pairs;
    }
    return a;
}

}  // namespace

// A dev print stacked to twice its height, and a 192-row band across it (the shape of a swipe
// sensor's image): over the prints, at least 80 % of the whole-image minutiae in the common
// area are found by the slices, and none twice.
TEST(SlicePrints, TallImagesAgreeWithTheWholeImage) {
    if (halvo::test::fvc_dir().empty()) GTEST_SKIP() << "no FVC data";
    Session session(pb_session_create());
    ASSERT_EQ(pb_session_set_int(session.get(), "pb.max_minutiae", 255), PB_RC_OK);
    Agreement total[2];
    for (const DevPrint &p : kPrints) {
        Grey g;
        if (!load(p, g)) continue;
        const Grey images[2] = {stacked(g), band(g, 192)};
        for (int shape = 0; shape < 2; ++shape) {
            const Grey &image = images[shape];
            SCOPED_TRACE(testing::Message()
                         << p.db << " " << p.finger << "_" << p.impression << (shape ? " band" : " stacked"));
            const Agreement a = agreement(minutiae_of(embedded_extractor, session.get(), image),
                                          minutiae_of(slice_extractor, session.get(), image), image.rows,
                                          finger_blocks(embedded_extractor, session.get(), image),
                                          finger_blocks(slice_extractor, session.get(), image));
            EXPECT_EQ(a.twice, 0);
            total[shape].whole += a.whole;
            total[shape].found += a.found;
        }
    }
    if (total[0].whole == 0) GTEST_SKIP() << "none of the prints found";
    for (int shape = 0; shape < 2; ++shape) {
        EXPECT_GE(total[shape].found, 0.8 * total[shape].whole) << (shape ? "band" : "stacked");
        std::printf("%s: %d of %d whole-image minutiae found by the slices\n", shape ? "192-row band" : "stacked",
                    total[shape].found, total[shape].whole);
    }
}

// Every type each slice table accepts holds the minutiae of its ISO record, as far as the format
// keeps them; the ISO and ANSI records pass the layout check; 73 is made as 67, and both carry
// the stitched fields.
TEST(SlicePrints, EveryTypeOfEveryTableHoldsTheMergedMinutiae) {
    if (halvo::test::fvc_dir().empty()) GTEST_SKIP() << "no FVC data";
    Grey g;
    if (!load({"FVC2002_DB3_B", 101, 1}, g)) GTEST_SKIP() << "FVC2002_DB3_B 101_1 not found";
    const Grey tall = stacked(g);
    Session session(pb_session_create());
    struct Table {
        const pb_extractorI *table;
        uint16_t dpi;
    };
    for (const Table &t :
         {Table{&slice_extractor, 500}, Table{&slice_speed_extractor, 500}, Table{&slice_speedmem_extractor, 250}}) {
        SCOPED_TRACE(t.dpi);
        Image image(pb_image_create(uint16_t(tall.rows), uint16_t(tall.cols), t.dpi, t.dpi, tall.pixels.data(), 0));
        const auto made = [&](int32_t type) {
            pb_template *out = nullptr;
            EXPECT_EQ(t.table->extract_template(session.get(), image.get(), nullptr, type, &out), PB_RC_OK) << type;
            return Template(out);
        };
        const Template iso = made(PB_TEMPLATE_TYPE_ISO);
        ASSERT_TRUE(iso);
        const Bytes iso_bytes = halvo::test::bytes_of(iso.get());
        LaidOut laid;
        ASSERT_TRUE(check_layout(iso_bytes, Layout::Iso2011, &laid));
        // Positions refer to the image at 500 dpi.
        EXPECT_EQ(laid.rows, uint32_t(tall.rows) * 500 / t.dpi);
        minutiae_set want{};
        ASSERT_EQ(pb_iso19794_2_to_minutiastruct(iso_bytes.data(), uint32_t(iso_bytes.size()), &want), PB_FMR_OK);
        EXPECT_GT(want.count, 20);
        // The minutiae span more rows than a card holds (492 pixels), so the cards take them
        // unshifted and leave out those beyond 492.
        minutiae_set on_card = want;
        on_card.count = 0;
        int16_t low = INT16_MAX, high = 0;
        for (int i = 0; i < want.count; ++i) {
            const bal_minutia &m = want.minutiae[i];
            low = std::min(low, m.y);
            high = std::max(high, m.y);
            if (m.y <= 492 && m.x <= 492) on_card.minutiae[on_card.count++] = m;
        }
        ASSERT_GT(high - low, 492);
        for (int32_t type : {4, 3, 6, 2, 5, 67, 73}) {
            SCOPED_TRACE(type);
            const Template tpl = made(type);
            ASSERT_TRUE(tpl);
            const Bytes b = halvo::test::bytes_of(tpl.get());
            minutiae_set back{};
            if (type == 4 || type == 3 || type == 6) {
                ASSERT_TRUE(check_layout(b,
                                         type == 4   ? Layout::Iso2005
                                         : type == 3 ? Layout::Ansi030
                                                     : Layout::Ansi2004,
                                         &laid));
                ASSERT_EQ(type == 4 ? pb_iso19794_2_to_minutiastruct(b.data(), uint32_t(b.size()), &back)
                                    : pb_ansi378_to_minutiastruct(b.data(), uint32_t(b.size()), &back),
                          PB_FMR_OK);
                expect_same_minutiae(want, back, type == 4 ? Precision::Exact : Precision::AnsiAngle);
                continue;
            }
            pb_fusion_part card{}, fields{};
            ASSERT_EQ(pb_fusion_to_parts(b.data(), uint32_t(b.size()), &card, &fields, nullptr, nullptr), PB_FUSION_OK);
            EXPECT_EQ(pb_template_get_type(tpl.get()), type == 2 || type == 5 ? 2 : 67);
            EXPECT_EQ(fields.size != 0, type == 67 || type == 73);
            ASSERT_EQ(pb_convert_iso_compactcard_to_minutiastruct(card.data, card.size, &back), PB_FMR_OK);
            expect_same_minutiae(on_card, back, Precision::Card);
        }
    }
}
