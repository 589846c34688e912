// halvo-extract run as a program: on a dev print and a synthetic one it writes what it says it
// writes; bad input gets a message and a non-zero exit, never a crash.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "minutiae.h"
#include "pb_iso19794.h"
#include "pnm.h"
#include "program_run.h"

namespace fs = std::filesystem;

namespace {

using halvo::tools::ProgramRun;

// Starts the built program with a command line and judges it from outside, by its exit status, its
// printed text and the files it leaves. Each test works in its own temporary folder, and two of
// them read the ISO record back through the library to compare it with the printed summary. The
// dev print test is skipped if its image is absent, while the others make their own input.
ProgramRun run(const std::string &arguments) { return halvo::tools::run_program(HALVO_EXTRACT_PROGRAM, arguments); }

// The process id keeps concurrent runs apart, and removing the folder first means that a file
// found later was written by this run.
fs::path fresh_dir(const std::string &name) {
    const fs::path dir = fs::temp_directory_path() / ("halvo_extract_" + name + "_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A file that cannot be opened reads as an empty vector, so callers check the size or emptiness to
// notice it.
std::vector<uint8_t> read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of the statement, so the bytes are on file before the
// program starts.
void write_file(const fs::path &path, const std::string &bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string dev_print() {
    // The environment variable takes precedence over the folder compiled in under the same name;
    // set but empty counts as unset.
    const char *env = std::getenv("HALVO_FVC_DIR");
    const fs::path path = fs::path(env && *env ? env : HALVO_FVC_DIR) / "FVC2002_DB1_B" / "101_1.pgm";
    // An empty string tells the caller to skip, so a machine without the image does not fail the
    // test.
    return fs::exists(path) ? path.string() : std::string();
}

// The minutiae count the program printed, and the ISO record it wrote read back.
void expect_iso_matches_summary(const ProgramRun &r, const fs::path &iso) {
    std::smatch m;
    // The digits must stand directly before "minutiae, image quality", so the "planted minutiae"
    // line of a synthetic run cannot match. A failed ASSERT here leaves only this helper, not the
    // calling test.
    ASSERT_TRUE(std::regex_search(r.output, m, std::regex(R"(: (\d+) minutiae, image quality (\d+))"))) << r.output;
    const std::vector<uint8_t> bytes = read_file(iso);
    ASSERT_FALSE(bytes.empty()) << iso;
    minutiae_set set{};
    ASSERT_EQ(pb_iso19794_2_to_minutiastruct(bytes.data(), uint32_t(bytes.size()), &set), PB_FMR_OK);
    EXPECT_EQ(int(set.count), std::stoi(m[1])) << r.output;
    EXPECT_EQ(int(set.image_quality), std::stoi(m[2])) << r.output;
    // Stops the comparison from passing on two equal but nearly empty results.
    EXPECT_GT(set.count, 10);
}

}  // namespace

TEST(ExtractProgram, DevPrintEveryTypeAndTheOverlay) {
    const std::string print = dev_print();
    if (print.empty()) GTEST_SKIP() << "FVC2002_DB1_B/101_1.pgm not found";
    const fs::path dir = fresh_dir("dev");
    const ProgramRun r = run("--type all --overlay --out " + dir.string() + " " + print);
    ASSERT_EQ(r.status, 0) << r.output;
    // Looks for a sanitizer report in the text as well, so one is noticed even if the exit status
    // is 0.
    EXPECT_EQ(r.output.find("Sanitizer"), std::string::npos) << r.output;
    // One line per written record: its size and path; the file has that size.
    const std::regex line(R"(type +(\d+) +(\d+) bytes +(\S+))");
    int records = 0;
    for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), line); it != std::sregex_iterator(); ++it) {
        const fs::path path = (*it)[3].str();
        EXPECT_EQ(fs::file_size(path), std::stoul((*it)[2])) << path;
        ++records;
    }
    // One line for each type the default extractor offers under "all"; adding a type to the
    // program's table changes this number.
    EXPECT_EQ(records, 11) << r.output;
    expect_iso_matches_summary(r, dir / "101_1.iso.fmr");
    halvo::tools::Grey input;
    std::string error;
    ASSERT_TRUE(halvo::tools::read_pgm(print, input, error));
    const std::vector<uint8_t> ppm = read_file(dir / "101_1.minutiae.ppm");
    // Columns come before rows in the header. For 320 by 400 pixels it is 15 bytes long and the
    // whole file 15 + 3 * 128000 = 384015.
    const std::string header = "P6\n" + std::to_string(input.cols) + " " + std::to_string(input.rows) + "\n255\n";
    ASSERT_EQ(ppm.size(), header.size() + 3 * input.pixels.size());
    EXPECT_EQ(std::string(ppm.begin(), ppm.begin() + long(header.size())), header);
    // Something is drawn in colour: a pixel whose channels differ.
    size_t coloured = 0;
    // The background has three equal channels, so only pixels of the drawn marks are counted.
    for (size_t i = header.size(); i + 2 < ppm.size(); i += 3) coloured += ppm[i] != ppm[i + 1] || ppm[i] != ppm[i + 2];
    EXPECT_GT(coloured, 100u);
}

TEST(ExtractProgram, SyntheticPrintWithEachExtractor) {
    // Both requested types are among those the slice extractor writes, so one command line fits
    // all four. The ISO comparison also checks that the summary's mode agrees with the extractor's
    // table.
    for (const char *extractor : {"full", "speed", "half", "slice"}) {
        const fs::path dir = fresh_dir(std::string("synthetic_") + extractor);
        const ProgramRun r = run(std::string("--extractor ") + extractor + " --type iso,card --out " + dir.string());
        ASSERT_EQ(r.status, 0) << extractor << "\n" << r.output;
        EXPECT_TRUE(fs::exists(dir / "synthetic.pgm")) << r.output;
        EXPECT_TRUE(fs::exists(dir / "synthetic.card.tlv")) << r.output;
        expect_iso_matches_summary(r, dir / "synthetic.iso.fmr");
    }
}

TEST(ExtractProgram, BadInputGetsAMessageAndANonZeroExit) {
    const fs::path dir = fresh_dir("bad");
    write_file(dir / "text.pgm", "this is not an image\n");
    write_file(dir / "ascii.pgm", "P2\n2 2\n255\n1 2 3 4\n");
    // The header promises 64 * 64 = 4096 bytes and only 1000 follow.
    write_file(dir / "truncated.pgm", "P5\n64 64\n255\n" + std::string(1000, 'x'));
    // 8192 bytes are two for each of the 4096 pixels, so the data is complete and only the depth
    // is wrong.
    write_file(dir / "deep.pgm", "P5\n64 64\n65535\n" + std::string(8192, 'x'));
    write_file(dir / "zero.pgm", "P5\n0 64\n255\n");
    // Complete at 20 * 20 = 400 bytes, so reading succeeds and the refusal comes from the
    // extractor.
    write_file(dir / "tiny.pgm", "P5\n20 20\n255\n" + std::string(400, 'x'));
    write_file(dir / "empty.pgm", "");
    // A readable image for the cases with bad options, so that the option is the only thing to
    // complain about.
    write_file(dir / "good.pgm", "P5\n64 64\n255\n" + std::string(64 * 64, char(200)));
    // The message is a fragment looked for anywhere in the output, which leaves the rest of the
    // wording free to change.
    struct Case {
        std::string arguments, message;
    };
    const std::string d = dir.string() + "/";
    const Case cases[] = {
        {d + "text.pgm", "not a binary PGM"},
        {d + "ascii.pgm", "not a binary PGM"},
        {d + "truncated.pgm", "shorter than"},
        {d + "deep.pgm", "not an 8-bit PGM"},
        {d + "zero.pgm", "bad image size"},
        {d + "empty.pgm", "not a binary PGM"},
        {d + "tiny.pgm", "too small"},
        {d + "missing.pgm", "cannot open"},
        {"--dpi 0 " + d + "good.pgm", "--dpi"},
        {"--dpi -5 " + d + "good.pgm", "--dpi"},
        {"--dpi 70000 " + d + "good.pgm", "--dpi"},
        {"--extractor fast " + d + "good.pgm", "unknown extractor"},
        {"--type iso,bogus " + d + "good.pgm", "unknown template type"},
        {"--extractor slice --type ehm-hr " + d + "good.pgm", "does not write"},
        {"--frobnicate", "bad argument"},
    };
    for (const Case &c : cases) {
        const ProgramRun r = run(c.arguments + " --out " + (dir / "out").string());
        // Demands a status above zero, so neither success nor a negative status passes.
        EXPECT_GT(r.status, 0) << c.arguments << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.arguments << "\n" << r.output;
        EXPECT_EQ(r.output.find("Sanitizer"), std::string::npos) << c.arguments << "\n" << r.output;
    }
}
