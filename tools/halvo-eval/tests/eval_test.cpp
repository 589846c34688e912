#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "comparisons.h"
#include "halvo_test_data.h"
#include "metrics.h"
#include "pb_fusion.h"
#include "pb_session.h"
#include "pb_spectral_template.h"
#include "pb_template.h"
#include "pb_template_convert.h"
#include "pnm.h"
#include "program_run.h"

namespace fs = std::filesystem;
using halvo::eval::error_rates;
using halvo::eval::median;

namespace {

using halvo::tools::ProgramRun;

ProgramRun run_program(const std::string &arguments) {
    return halvo::tools::run_program(HALVO_EVAL_PROGRAM, arguments);
}

fs::path fresh_dir(const std::string &name) {
    const fs::path dir = fs::temp_directory_path() / ("halvo_eval_" + name + "_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void write_file(const fs::path &path, const std::string &bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string pgm(int rows, int cols, uint8_t value) {
    return "P5\n# test\n" + std::to_string(cols) + " " + std::to_string(rows) + "\n255\n" +
           std::string(size_t(rows) * cols, char(value));
}

}  // namespace

// Genuine {3, 4, 5}, impostor {1, 2, 3}. At t = 3: FNMR 0, FMR 1/3; at t = 4: FNMR 1/3, FMR 0.
// t1 = 3 and t2 = 4 have equal sums, so the interval is [FNMR(3), FMR(3)] = [0, 1/3]. AUC:
// (2.5 + 3 + 3) / 9.
TEST(EvalMetrics, FvcErrorRatesKnownAnswers) {
    const auto r = error_rates({3, 4, 5}, {1, 2, 3});
    EXPECT_DOUBLE_EQ(r.eer_low, 0);
    EXPECT_DOUBLE_EQ(r.eer_high, 1.0 / 3);
    EXPECT_DOUBLE_EQ(r.eer, 1.0 / 6);
    EXPECT_DOUBLE_EQ(r.fnmr_at_fmr_1, 1.0 / 3);
    EXPECT_DOUBLE_EQ(r.fnmr_at_fmr_0_1, 1.0 / 3);
    EXPECT_DOUBLE_EQ(r.auc, 8.5 / 9);

    const auto separated = error_rates({10, 11}, {1, 2});
    EXPECT_DOUBLE_EQ(separated.eer, 0);
    EXPECT_DOUBLE_EQ(separated.auc, 1);
    EXPECT_DOUBLE_EQ(separated.fnmr_at_fmr_1, 0);

    // All scores equal: FMR is 1 up to the top threshold, so the EER is one half.
    const auto tied = error_rates({0, 0}, {0, 0, 0});
    EXPECT_DOUBLE_EQ(tied.eer, 0.5);
    EXPECT_DOUBLE_EQ(tied.auc, 0.5);
    EXPECT_DOUBLE_EQ(tied.fnmr_at_fmr_1, 1);

    EXPECT_DOUBLE_EQ(median({3, 1, 2}), 2);
    EXPECT_DOUBLE_EQ(median({4, 1, 3, 2}), 2.5);
}

TEST(EvalPgm, ReadsBinaryGreyAndRefusesOthers) {
    const fs::path dir = fresh_dir("pgm");
    write_file(dir / "good.pgm", pgm(3, 4, 7));
    write_file(dir / "ascii.pgm", "P2\n2 2\n255\n1 2 3 4\n");
    write_file(dir / "short.pgm", "P5\n4 4\n255\n" + std::string(15, 'x'));
    write_file(dir / "deep.pgm", "P5\n2 2\n65535\n" + std::string(8, 'x'));
    halvo::tools::Grey g;
    std::string error;
    ASSERT_TRUE(halvo::tools::read_pgm((dir / "good.pgm").string(), g, error)) << error;
    EXPECT_EQ(g.rows, 3);
    EXPECT_EQ(g.cols, 4);
    EXPECT_EQ(g.pixels, std::vector<uint8_t>(12, 7));
    for (const char *bad : {"ascii.pgm", "short.pgm", "deep.pgm", "missing.pgm"}) {
        error.clear();
        EXPECT_FALSE(halvo::tools::read_pgm((dir / bad).string(), g, error)) << bad;
        EXPECT_NE(error.find(bad), std::string::npos) << error;
    }
    fs::remove_all(dir);
}

TEST(EvalProgram, BadInputGivesAMessageAndANonZeroExit) {
    const ProgramRun missing = run_program("--db /nonexistent/halvo_db");
    EXPECT_NE(missing.status, 0);
    EXPECT_NE(missing.output.find("not found"), std::string::npos) << missing.output;

    const fs::path dir = fresh_dir("broken");
    write_file(dir / "101_1.pgm", pgm(64, 64, 100));
    write_file(dir / "101_2.pgm", "P5\n64 64\n255\nthis is not an image");
    write_file(dir / "102_1.pgm", pgm(64, 64, 100));
    const ProgramRun broken = run_program("--db " + dir.string());
    EXPECT_NE(broken.status, 0);
    EXPECT_NE(broken.output.find("101_2.pgm"), std::string::npos) << broken.output;

    EXPECT_NE(run_program("--db " + dir.string() + " --comparison nonsense").status, 0);
    EXPECT_NE(run_program("--db " + dir.string() + " --crop x").status, 0);
    fs::remove_all(dir);
}

// True when the first `fingers` fingers of FVC2002_DB1_B each have their first `impressions` prints.
static bool has_prints(int fingers, int impressions) {
    for (int f = 0; f < fingers; ++f)
        for (int i = 1; i <= impressions; ++i)
            if (halvo::test::fvc_image_path("FVC2002_DB1_B", 101 + f, i).empty()) return false;
    return true;
}

// A small subset of a real database: three fingers of three impressions, 160 x 160 crops.
TEST(EvalProgram, RunsTheProtocolOnARealSubset) {
    if (!has_prints(3, 3)) GTEST_SKIP() << "FVC2002_DB1_B prints not available";
    const fs::path db = fs::path(halvo::test::fvc_dir()) / "FVC2002_DB1_B";
    const fs::path dir = fresh_dir("subset");
    const fs::path csv = dir / "scores.csv";
    const ProgramRun r = run_program(
        "--db " + db.string() +
        " --fingers 3 --impressions 3 --crop 160 --comparison search --comparison quick --csv " + csv.string());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("FVC2002_DB1_B"), std::string::npos) << r.output;
    std::ifstream in(csv);
    std::string line;
    int genuine = 0, impostor = 0, lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        genuine += line.find(",genuine,") != std::string::npos;
        impostor += line.find(",impostor,") != std::string::npos;
    }
    // Per comparison: 3 x C(3, 2) = 9 genuine, C(3, 2) x 3 x 3 = 27 impostor pairs.
    EXPECT_EQ(genuine, 2 * 9);
    EXPECT_EQ(impostor, 2 * 27);
    EXPECT_EQ(lines, 1 + 2 * 36);
    fs::remove_all(dir);
}

// The high-resolution spectral comparisons on a real subset: every pair is scored, and a
// genuine pair compares blocks (score 1 is the number of compared block pairs).
TEST(EvalProgram, RunsTheHighResolutionComparisons) {
    if (!has_prints(2, 2)) GTEST_SKIP() << "FVC2002_DB1_B prints not available";
    const fs::path db = fs::path(halvo::test::fvc_dir()) / "FVC2002_DB1_B";
    const fs::path dir = fresh_dir("hr");
    const fs::path csv = dir / "scores.csv";
    const ProgramRun r = run_program("--db " + db.string() +
                                     " --fingers 2 --impressions 2 --crop 160 --source spectral-hr --comparison hr0"
                                     " --comparison hr1 --csv " +
                                     csv.string());
    ASSERT_EQ(r.status, 0) << r.output;
    std::ifstream in(csv);
    std::string line;
    int rows = 0, compared_genuine = 0;
    while (std::getline(in, line)) {
        if (line.find(",hr") == std::string::npos) continue;
        ++rows;
        // database,comparison,kind,finger_a,impression_a,finger_b,impression_b,score,microseconds
        std::vector<std::string> fields;
        std::stringstream ss(line);
        for (std::string f; std::getline(ss, f, ',');) fields.push_back(f);
        ASSERT_EQ(fields.size(), 9u) << line;
        if (fields[1] == "hr1" && fields[2] == "genuine" && std::stod(fields[7]) > 0) ++compared_genuine;
    }
    // Per comparison: 2 genuine (one pair per finger) and 4 impostor pairs.
    EXPECT_EQ(rows, 2 * 6);
    EXPECT_EQ(compared_genuine, 2);
    fs::remove_all(dir);
}

// The verifier comparisons write every pair's feature vector (3 cheetah values, 57 neo
// values) and print each feature's AUC.
TEST(EvalProgram, WritesTheVerifiersFeatureVectors) {
    if (!has_prints(2, 2)) GTEST_SKIP() << "FVC2002_DB1_B prints not available";
    const fs::path db = fs::path(halvo::test::fvc_dir()) / "FVC2002_DB1_B";
    const fs::path dir = fresh_dir("features");
    const fs::path csv = dir / "features.csv";
    const ProgramRun r = run_program("--db " + db.string() +
                                     " --fingers 2 --impressions 2 --crop 160 --source neo-xs --comparison cheetah"
                                     " --comparison neo --features " +
                                     csv.string());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("feature AUCs of neo (57 features; 0 pairs without a vector)"), std::string::npos)
        << r.output;
    std::ifstream in(csv);
    std::string line;
    std::getline(in, line);  // header
    int cheetah = 0, neo = 0;
    while (std::getline(in, line)) {
        const auto fields = std::count(line.begin(), line.end(), ',') + 1;
        if (line.find(",cheetah,") != std::string::npos) cheetah += fields == 7 + 3;
        if (line.find(",neo,") != std::string::npos) neo += fields == 7 + 57;
    }
    // Per comparison: 2 genuine and 4 impostor pairs.
    EXPECT_EQ(cheetah, 6);
    EXPECT_EQ(neo, 6);
    fs::remove_all(dir);
}

namespace {

halvo::tools::Grey centre_crop(const halvo::test::GreyImage &g, int size) {
    halvo::tools::Grey out;
    out.rows = std::min(size, g.rows);
    out.cols = std::min(size, g.cols);
    const int top = (g.rows - out.rows) / 2, left = (g.cols - out.cols) / 2;
    for (int r = 0; r < out.rows; ++r)
        out.pixels.insert(out.pixels.end(), g.pixels.begin() + (top + r) * g.cols + left,
                          g.pixels.begin() + (top + r) * g.cols + left + out.cols);
    return out;
}

struct Session {
    pb_session *s = pb_session_create();
    ~Session() { pb_session_delete(s); }
};

}  // namespace

// The fusion sources on real prints, whole and cropped, at 500 and 512 dpi. Both extractors
// work on 12-pixel blocks at 500 dpi (the half-resolution one on 6-pixel blocks at 250 dpi,
// its positions doubled), so every record has cell size 12 at resolution 500. The record
// holds the field object's cells (orientation, frequency), no extension even where the
// type-74 field object carries fine differences, and ends in the quality byte of the
// template's image-dimension part.
TEST(EvalSources, FusionSourcesGiveWellFormedRecordsOnRealPrints) {
    struct Case {
        const char *database;
        int finger, impression, dpi;
    };
    const Case cases[] = {
        {"FVC2002_DB1_B", 101, 1, 500}, {"FVC2002_DB1_B", 102, 3, 500}, {"FVC2004_DB3_B", 103, 2, 512}};
    Session session;
    halvo::eval::Context context;
    context.session = session.s;
    int checked = 0;
    for (const char *name : {"fusion", "fusion-full"}) {
        const halvo::eval::RecordSource *source = halvo::eval::find_record_source(name);
        ASSERT_NE(source, nullptr) << name;
        for (const Case &c : cases) {
            const std::string path = halvo::test::fvc_image_path(c.database, c.finger, c.impression);
            halvo::test::GreyImage image;
            if (path.empty() || !halvo::test::read_pgm(path, image)) continue;
            for (int crop : {160, 0}) {
                SCOPED_TRACE(std::string(name) + " " + path + " crop " + std::to_string(crop));
                const halvo::tools::Grey grey = centre_crop(image, crop ? crop : 1 << 16);
                halvo::eval::Print print;
                std::string error;
                ASSERT_TRUE(source->extract(context, grey, c.dpi, print, error)) << error;
                ASSERT_FALSE(print.failed);
                ASSERT_NE(print.templ, nullptr);
                EXPECT_EQ(pb_template_get_type(print.templ), PB_TEMPLATE_TYPE_EHM);

                pb_spectral_record view;
                ASSERT_EQ(pb_spectral_record_unpack(print.record.data(), uint16_t(print.record.size()), &view), 0);
                EXPECT_EQ(view.cell_size, 12);
                EXPECT_EQ(view.resolution, 500);
                EXPECT_EQ(view.extension, nullptr);
                EXPECT_EQ(view.global, nullptr);
                const uint32_t n = uint32_t(view.columns) * view.rows;
                ASSERT_GT(n, 0u);
                EXPECT_EQ(print.record.size(), 10 + 2 * n + 1);

                pb_fusion_part dimensions;
                ASSERT_EQ(pb_fusion_to_parts(pb_template_get_data(print.templ), pb_template_get_data_size(print.templ),
                                             nullptr, nullptr, nullptr, &dimensions),
                          PB_FUSION_OK);
                ASSERT_GE(dimensions.size, 6u);
                EXPECT_EQ(view.quality, dimensions.data[5]);
                EXPECT_GE(view.quality, 1);
                EXPECT_LE(view.quality, 100);

                // The field object: coarse (5 + 2n bytes) in type 67; in type 74 prefixed
                // (00 00, the coarse length) and followed by the coded fine differences.
                const uint8_t *part = nullptr;
                uint32_t part_size = 0;
                ASSERT_EQ(pb_template_convert(print.templ, PB_TEMPLATE_TYPE_SPECTRAL, &part, &part_size), 0);
                const bool fine = std::string(name) == "fusion";
                const uint8_t *body = part + (fine ? 4 : 0);
                if (fine) {
                    ASSERT_GT(part_size, 4 + 5 + 2 * n + 3);
                    EXPECT_EQ(part[0] | part[1], 0);
                    EXPECT_EQ(uint32_t(part[2] << 8 | part[3]), 5 + 2 * n);
                    EXPECT_EQ(body[5 + 2 * n], 2);  // coded extension
                } else {
                    EXPECT_EQ(part_size, 5 + 2 * n);
                }
                EXPECT_EQ(body[2], view.rows);
                EXPECT_EQ(body[4], view.columns);
                EXPECT_TRUE(std::equal(view.cells, view.cells + 2 * n, body + 5));
                ++checked;
            }
        }
    }
    if (checked == 0) GTEST_SKIP() << "FVC prints not available";

    // An image without ridges is a failure to extract with a well-formed empty record.
    halvo::tools::Grey flat;
    flat.rows = flat.cols = 160;
    flat.pixels.assign(160 * 160, 128);
    for (const char *name : {"fusion", "fusion-full"}) {
        halvo::eval::Print print;
        std::string error;
        ASSERT_TRUE(halvo::eval::find_record_source(name)->extract(context, flat, 500, print, error)) << error;
        EXPECT_TRUE(print.failed) << name;
        pb_spectral_record view;
        EXPECT_EQ(pb_spectral_record_unpack(print.record.data(), uint16_t(print.record.size()), &view), 0) << name;
    }
}

// The minutiae road: cards from the full-mode extractor, matched on card. A print matched
// with itself scores above a match with another finger's print, the program scores every pair
// of the protocol, and an image without ridges is a failure to extract that scores 0.
TEST(EvalSources, CardSourceAndMatchOnCardComparison) {
    if (!has_prints(2, 2)) GTEST_SKIP() << "FVC2002_DB1_B prints not available";
    Session session;
    halvo::eval::Context context;
    context.session = session.s;
    const halvo::eval::RecordSource *source = halvo::eval::find_record_source("card");
    const halvo::eval::Comparison *moc = halvo::eval::find_comparison("moc");
    ASSERT_TRUE(source && moc);
    halvo::eval::Print prints[2];
    for (int f = 0; f < 2; ++f) {
        halvo::test::GreyImage g;
        ASSERT_TRUE(halvo::test::read_pgm(halvo::test::fvc_image_path("FVC2002_DB1_B", 101 + f, 1), g));
        halvo::tools::Grey grey{g.rows, g.cols, g.pixels};
        std::string error;
        ASSERT_TRUE(source->extract(context, grey, 500, prints[f], error)) << error;
        ASSERT_FALSE(prints[f].failed);
        EXPECT_EQ(pb_template_get_type(prints[f].templ), PB_TEMPLATE_TYPE_ISO_CC);
    }
    double self = 0, other = 0;
    std::string error;
    ASSERT_TRUE(moc->compare(context, prints[0], prints[0], self, error)) << error;
    ASSERT_TRUE(moc->compare(context, prints[0], prints[1], other, error)) << error;
    EXPECT_GT(self, other);

    halvo::tools::Grey flat{160, 160, std::vector<uint8_t>(160 * 160, 128)};
    halvo::eval::Print blank;
    ASSERT_TRUE(source->extract(context, flat, 500, blank, error)) << error;
    EXPECT_TRUE(blank.failed);
    double score = 1;
    ASSERT_TRUE(moc->compare(context, prints[0], blank, score, error)) << error;
    EXPECT_EQ(score, 0);

    const fs::path dir = fresh_dir("moc");
    const fs::path csv = dir / "scores.csv";
    const fs::path db = fs::path(halvo::test::fvc_dir()) / "FVC2002_DB1_B";
    const ProgramRun r = run_program(
        "--db " + db.string() + " --fingers 2 --impressions 2 --source card --comparison moc --csv " + csv.string());
    ASSERT_EQ(r.status, 0) << r.output;
    std::ifstream in(csv);
    int rows = 0;
    for (std::string line; std::getline(in, line);) rows += line.find(",moc,") != std::string::npos;
    EXPECT_EQ(rows, 6);  // 2 genuine and 4 impostor pairs
    fs::remove_all(dir);
}
