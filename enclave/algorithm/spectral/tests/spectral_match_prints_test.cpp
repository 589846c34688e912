/*
 * Runs the two spectral matchers on records extracted from fingerprint images and judges them by
 * their results. The first test builds B from A's print by a known turn and shift, then counts how
 * often the search gets that pose back. The second matches ordered pairs of whole prints and
 * checks return codes, the score range and the symmetry of the quick match. Full matches go
 * through run(), which sizes the work memory and gathers the outputs in one Match. Both tests skip
 * when fvc_dir() is empty.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "halvo_spectral_prints.h"
#include "halvo_test_data.h"
#include "pb_spectral_match.h"
#include "pb_spectral_quick_match.h"

using halvo::test::fvc_dir;
using halvo::test::fvc_image_path;
using halvo::test::GreyImage;
using halvo::test::print_centre;
using halvo::test::print_record;
using halvo::test::PrintView;
using halvo::test::read_pgm;
using halvo::test::view_alignment;
using halvo::test::ViewAlignment;

namespace {

using Record = std::vector<uint8_t>;

struct Database {
    const char *name;
    uint16_t dpi;
};
const Database kDatabases[] = {
    {"FVC2000_DB2_B", 500}, {"FVC2002_DB1_B", 500}, {"FVC2002_DB4_B", 500}, {"FVC2004_DB3_B", 512}};

// The whole set with HALVO_SPECTRAL_FULL set (a Release run), else a sample that keeps the
// sanitizer build under a minute.
bool full_run() { return std::getenv("HALVO_SPECTRAL_FULL") != nullptr; }

struct Match {
    int rc;
    uint16_t score, pairs;
    pb_spectral_alignment alignment;
};

// The alignment is input and output at once: `given` goes in as the pose to score under
// PB_SPECTRAL_GIVEN_ALIGNMENT, and the pose found comes back in its place. The record's second
// slot must hold the capacity before the call. The FAR index is 0, so the decision pointer can be
// null.
Match run(const Record &a, const Record &b, uint32_t flags, pb_spectral_alignment given = {}) {
    const uint16_t la = uint16_t(a.size()), lb = uint16_t(b.size());
    const uint32_t need = pb_spectral_match_required_mem(a.data(), la, b.data(), lb, flags);
    // The extra byte keeps data() on real storage even when the need is 0.
    std::vector<uint8_t> work(need + 1);
    uint16_t record[PB_SPECTRAL_SCORE_RECORD_SIZE] = {0, PB_SPECTRAL_EXTRA_CAPACITY, 0};
    Match m{0, 0, 0, given};
    m.rc = pb_spectral_match(work.data(), uint16_t(need), a.data(), la, b.data(), lb, 0, record, nullptr, &m.alignment,
                             flags);
    m.score = record[0];
    m.pairs = record[3];
    return m;
}

bool recovered(const pb_spectral_alignment &found, const ViewAlignment &truth) {
    return halvo::test::alignment_recovered(found.rotation, found.dx, found.dy, truth);
}

// Cells start at byte 10 and take two bytes, the second being nonzero for a valid cell, hence the
// start at 11. A 13 x 13 record is read at bytes 11 to 347, 169 cells.
int valid_cells(const Record &r) {
    int n = 0;
    for (size_t i = 11; i < 10 + 2u * r[6] * r[7]; i += 2) n += r[i] != 0;
    return n;
}

struct Tally {
    int evaluated = 0, recovered = 0;
    double rate() const { return evaluated ? double(recovered) / evaluated : 0; }
};

}  // namespace

// B made from A's print by a known turn and shift, both extracted: the 3-rotation search
// recovers small turns, the full-turn search a half turn, which the 3-rotation search never
// finds. Only poses whose true overlap meets the minimum overlap (m0) count.
TEST(SpectralMatchPrints, KnownTurnsAndShiftsAreRecovered) {
    if (fvc_dir().empty()) GTEST_SKIP() << "no FVC data";
    const int fingers = full_run() ? 10 : 5, poses = full_run() ? 21 : 6;
    Tally narrow, full_turn, half_turn_narrow;
    for (const Database &db : kDatabases) {
        for (int f = 0; f < fingers; ++f) {
            // With 5 fingers the step is 2, giving 101, 103 up to 109; with 10 it is 1.
            const int finger = 101 + f * (10 / fingers);
            GreyImage print;
            if (!read_pgm(fvc_image_path(db.name, finger, 1), print)) continue;
            PrintView plain;
            print_centre(print, &plain.centre_x, &plain.centre_y);
            const Record a = print_record(print, db.dpi, plain);
            if (a.size() < 10 || a[6] != 13 || a[7] != 13) continue;
            // Seeding from finger and resolution makes the poses repeat from run to run.
            std::mt19937 rng(uint32_t(finger * 31 + db.dpi));
            for (int k = 0; k < 2 * poses; ++k) {
                const bool half_turn = k >= poses;
                PrintView view = plain;
                // Turns are drawn in steps of pi/128, from -16 to 16, which is at most 22.5
                // degrees either way; 128 steps make the half turn.
                view.rotation = (half_turn ? 128 : int(rng() % 33) - 16) * std::numbers::pi / 128;
                view.shift_x = int(rng() % 73) - 36;
                view.shift_y = int(rng() % 73) - 36;
                const Record b = print_record(print, db.dpi, view);
                if (b.size() < 10 || b[6] != 13 || b[7] != 13) continue;  // a cropped grid moves the origin
                // The true rotation is rounded to a byte with 256 units per turn, so -16 wraps to
                // 240.
                const ViewAlignment t = view_alignment(view, db.dpi);
                // The true overlap, scored at the true alignment (B's pixels are at 250 dpi).
                const pb_spectral_alignment at_truth{uint8_t(std::lround(t.rotation * 128 / std::numbers::pi)),
                                                     int32_t(std::lround(t.dx / 2)), int32_t(std::lround(t.dy / 2))};
                const Match truth = run(a, b, PB_SPECTRAL_GIVEN_ALIGNMENT | 0x18, at_truth);
                // This is the matcher's m0 for equal cell sizes: with all 338 cells valid, 21 *
                // 338 / 121 = 58 pairs. A pose below it could not be found by the search, so it
                // must not count as a miss.
                if (truth.pairs < 21 * (valid_cells(a) + valid_cells(b)) / 121) continue;
                if (half_turn) {
                    const Match f1 = run(a, b, 0x18 | PB_SPECTRAL_FULL_TURN), f2 = run(a, b, 0x18);
                    ASSERT_EQ(f1.rc, 0);
                    ++full_turn.evaluated, full_turn.recovered += recovered(f1.alignment, t);
                    ++half_turn_narrow.evaluated, half_turn_narrow.recovered += recovered(f2.alignment, t);
                } else {
                    const Match m = run(a, b, 0x18);
                    ASSERT_EQ(m.rc, 0);
                    ++narrow.evaluated, narrow.recovered += recovered(m.alignment, t);
                }
            }
        }
    }
    std::printf("turns within +-16 byte units, 3-rotation search: %d of %d recovered (%.1f%%)\n", narrow.recovered,
                narrow.evaluated, 100 * narrow.rate());
    std::printf("half turns, full-turn search: %d of %d recovered (%.1f%%); 3-rotation search: %d\n",
                full_turn.recovered, full_turn.evaluated, 100 * full_turn.rate(), half_turn_narrow.recovered);
    RecordProperty("narrow_recovered_percent", int(std::lround(100 * narrow.rate())));
    RecordProperty("half_turn_recovered_percent", int(std::lround(100 * full_turn.rate())));
    // A sample run tries at most 4 * 5 * 6 = 120 poses of each kind. Without this floor, a few
    // lucky cases could satisfy the rates below.
    ASSERT_GT(narrow.evaluated, 50);
    ASSERT_GT(full_turn.evaluated, 50);
    // Measured rates are reported above; these floors only catch a broken search.
    EXPECT_GE(narrow.rate(), 0.9);
    EXPECT_GE(full_turn.rate(), 0.7);
    // The narrow search starts from 0 and +-21 units of 1/512 turn and refines by at most 14 and
    // then 3, so it reaches 38 units, about 27 degrees, and never a half turn.
    EXPECT_EQ(half_turn_narrow.recovered, 0);
}

// Every pair of a sample of whole dev prints (every pair of the whole set with
// HALVO_SPECTRAL_FULL): both matchers in every search mode, the scores in range, the quick match
// symmetric. Run under the sanitizers this shows no overread, overflow or leak.
TEST(SpectralMatchPrints, PairsOfWholePrintsMatchCleanly) {
    if (fvc_dir().empty()) GTEST_SKIP() << "no FVC data";
    const Database all[] = {{"FVC2000_DB2_B", 500},
                            {"FVC2002_DB1_B", 500},
                            {"FVC2002_DB3_B", 500},
                            {"FVC2002_DB4_B", 500},
                            {"FVC2004_DB3_B", 512}};
    // Bit 4 asks for the full turn, 2 for a square canvas, 0x40 turns sparse sampling off, 0x20
    // widens the fine search and 0x100 tightens the pre-filters.
    const uint32_t modes[] = {0x18, 0x1C, 0x5E, 0x138};
    int pairs = 0;
    for (const Database &db : all) {
        std::vector<Record> records;
        for (int finger = 101; finger <= 110; ++finger)
            for (int impression = 1; impression <= (full_run() ? 8 : 2); ++impression) {
                GreyImage print;
                if (!read_pgm(fvc_image_path(db.name, finger, impression), print)) continue;
                // Centred between the first and last pixel and as large as the longer side, so
                // that the view takes in the whole image.
                PrintView whole{(print.cols - 1) / 2.0, (print.rows - 1) / 2.0, std::max(print.cols, print.rows)};
                Record r = print_record(print, db.dpi, whole);
                if (!r.empty()) records.push_back(std::move(r));
            }
        for (size_t i = 0; i < records.size(); ++i)
            for (size_t j = 0; j < records.size(); ++j) {
                if (i == j) continue;
                // The mode depends on i + j, so a pair and its swap run in the same mode, and the
                // modes spread over the pairs instead of each pair running all four.
                const Match m = run(records[i], records[j], modes[(i + j) % 4]);
                ASSERT_EQ(m.rc, 0) << db.name << " " << i << " " << j;
                ASSERT_LE(m.score, 32767);
                int16_t ab[2], ba[2];
                const Record &x = records[i], &y = records[j];
                ASSERT_EQ(pb_spectral_quick_match(x.data(), uint16_t(x.size()), y.data(), int32_t(y.size()), ab), 0);
                ASSERT_EQ(pb_spectral_quick_match(y.data(), uint16_t(y.size()), x.data(), int32_t(x.size()), ba), 0);
                ASSERT_EQ(ab[0], ba[0]);
                ASSERT_EQ(ab[1], ba[1]);
                ++pairs;
            }
    }
    // Fails when the directory is set but no two prints of a set could be read, which would
    // otherwise pass with nothing matched.
    EXPECT_GT(pairs, 0);
}
