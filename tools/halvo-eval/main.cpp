// halvo-eval: verification accuracy and speed of a comparison on FVC-style databases.
//
// For each database folder (files <finger>_<impression>.pgm) it extracts every print once,
// whole or cropped around the print's centre, runs the FVC protocol (genuine: every
// impression against every later impression of the same finger; impostor: every impression
// against every impression of every later finger) with each chosen comparison, writes the
// scores as CSV and prints EER (with both ends of its interval), FNMR at FMR 1% and 0.1%, AUC
// and the median time per comparison; with several databases also the pooled figures.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "comparisons.h"
#include "metrics.h"
#include "pb_session.h"
#include "pnm.h"

namespace fs = std::filesystem;
using namespace halvo::eval;
using halvo::tools::read_pgm;

namespace {

// Main returns this code for bad arguments, missing or unreadable input and output files that
// cannot be opened. It returns kExitFailed when the run itself breaks: no session, or an
// extraction or comparison that returns false.
constexpr int kExitBadInput = 2;
constexpr int kExitFailed = 1;

// In the integer fields 0 means "not set". No typed value can be mistaken for it, because the
// ranges given to parse_int in parse all start above 0.
struct Options {
    std::vector<std::string> databases;
    std::vector<std::string> comparisons;
    std::string source = "spectral";
    std::string csv;
    std::string features;  // feature-score vectors of the verifier comparisons
    int crop = 0;          // 0: whole image
    int dpi = 0;           // 0: from the database name
    int fingers = 0;
    int impressions = 0;
};

void usage(FILE *to) {
    std::fprintf(to,
                 "usage: halvo-eval --db FOLDER [--db FOLDER ...] [options]\n"
                 "  --db FOLDER        database folder of <finger>_<impression>.pgm files (repeatable)\n"
                 "  --comparison NAME  comparison to run (repeatable; default search)\n"
                 "  --source NAME      record source (default spectral)\n"
                 "  --crop N           crop N x N pixels around the print's centre (default: whole image)\n"
                 "  --dpi N            image resolution (default 500, 512 for FVC2004_DB3)\n"
                 "  --fingers N        only the first N fingers of each database\n"
                 "  --impressions N    only the first N impressions of each finger\n"
                 "  --csv FILE         write every score to FILE\n"
                 "  --features FILE    write the feature-score vector of every pair of a verifier comparison to\n"
                 "                     FILE and print each feature's AUC\n"
                 "  --list             list the record sources and comparisons\n");
}

// The whole text must be a number: "12x" stops at the x and is refused. A number too long for a
// long comes back as its largest or smallest value and then fails the range check. Empty text
// reads as 0, which is refused only because every caller's low bound is above 0. On failure out
// keeps its old value.
bool parse_int(const char *text, int low, int high, int &out) {
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!end || *end != '\0' || v < low || v > high) return false;
    out = static_cast<int>(v);
    return true;
}

// 0 to go on, else the exit code.
int parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Steps i forward as a side effect, so it must stand behind the name test in each
        // condition; otherwise a non-matching option would swallow the next argument. It gives
        // null when nothing follows.
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            // Negative means "stop, all is well". It cannot be 0, which tells main to go on, so
            // main turns it into exit code 0.
            return -1;
        } else if (arg == "--list") {
            std::printf("record sources:\n");
            for (const RecordSource &s : record_sources()) std::printf("  %-16s %s\n", s.name, s.description);
            std::printf("comparisons:\n");
            for (const Comparison &c : comparisons()) std::printf("  %-16s %s\n", c.name, c.description);
            return -1;
        } else if (arg == "--db" && (v = value())) {
            o.databases.push_back(v);
        } else if (arg == "--comparison" && (v = value())) {
            o.comparisons.push_back(v);
        } else if (arg == "--source" && (v = value())) {
            o.source = v;
        } else if (arg == "--csv" && (v = value())) {
            o.csv = v;
        } else if (arg == "--features" && (v = value())) {
            o.features = v;
        } else if (arg == "--crop" && (v = value()) && parse_int(v, 16, 4096, o.crop)) {
        } else if (arg == "--dpi" && (v = value()) && parse_int(v, 50, 5000, o.dpi)) {
        } else if (arg == "--fingers" && (v = value()) && parse_int(v, 1, 100000, o.fingers)) {
        } else if (arg == "--impressions" && (v = value()) && parse_int(v, 1, 100000, o.impressions)) {
        } else {
            // An unknown option, a missing value and a value out of range all end here. For
            // "--crop 8", v is already "8" when parse_int refuses it (below 16), no later name
            // matches, and the set v adds "or its value" to the message.
            std::fprintf(stderr, "halvo-eval: bad argument '%s'%s\n", arg.c_str(), v ? " or its value" : "");
            usage(stderr);
            return kExitBadInput;
        }
    }
    if (o.databases.empty()) {
        std::fprintf(stderr, "halvo-eval: no database given (--db FOLDER)\n");
        usage(stderr);
        return kExitBadInput;
    }
    if (o.comparisons.empty()) o.comparisons.push_back("search");
    // Names are checked before any work starts. Main relies on this when it dereferences
    // find_comparison and find_record_source without a null test.
    for (const std::string &c : o.comparisons)
        if (!find_comparison(c)) {
            std::fprintf(stderr, "halvo-eval: unknown comparison '%s' (see --list)\n", c.c_str());
            return kExitBadInput;
        }
    if (!find_record_source(o.source)) {
        std::fprintf(stderr, "halvo-eval: unknown record source '%s' (see --list)\n", o.source.c_str());
        return kExitBadInput;
    }
    return 0;
}

// For one finger, files and impressions run in parallel: position i in both is the same print. The
// extracted prints are stored in that order too, so a position must be turned into an impression
// number through impressions before it is written out.
struct Database {
    std::string name;
    int dpi = 500;
    std::vector<int> fingers;                       // in order
    std::map<int, std::vector<std::string>> files;  // finger -> paths by impression
    std::map<int, std::vector<int>> impressions;    // finger -> impression numbers
};

bool scan(const Options &o, const std::string &folder, Database &db, std::string &error) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        error = "database folder not found: " + folder;
        return false;
    }
    db.name = fs::path(folder).lexically_normal().filename().string();
    // A path with a trailing slash has an empty last component. For "data/DB1/" the parent path is
    // "data/DB1", whose last component gives the name DB1.
    if (db.name.empty()) db.name = fs::path(folder).lexically_normal().parent_path().filename().string();
    // A given --dpi wins for every database; the name is consulted only without it.
    db.dpi = o.dpi ? o.dpi : (db.name.find("FVC2004_DB3") != std::string::npos ? 512 : 500);
    static const std::regex pattern(R"((\d+)_(\d+)\.pgm)");
    // Directory order is unspecified, so the files are first gathered in maps keyed by number.
    // That gives numeric order, with finger 10 after finger 2, and makes the limits below pick the
    // same prints on each run.
    std::map<int, std::map<int, std::string>> found;
    for (const fs::directory_entry &e : fs::directory_iterator(folder, ec)) {
        std::smatch m;
        const std::string file = e.path().filename().string();
        if (e.is_regular_file() && std::regex_match(file, m, pattern))
            found[std::stoi(m[1].str())][std::stoi(m[2].str())] = e.path().string();
    }
    // When the folder cannot be opened the iterator starts at its end, the loop body never runs,
    // and the error is seen only here.
    if (ec) {
        error = "cannot read folder " + folder + ": " + ec.message();
        return false;
    }
    for (auto &[finger, by_impression] : found) {
        // The limit is tested before adding, and 0 switches it off. With --fingers 5 the loop
        // breaks on reaching the sixth finger.
        if (o.fingers && int(db.fingers.size()) == o.fingers) break;
        db.fingers.push_back(finger);
        for (auto &[impression, path] : by_impression) {
            if (o.impressions && int(db.files[finger].size()) == o.impressions) break;
            db.files[finger].push_back(path);
            db.impressions[finger].push_back(impression);
        }
    }
    // Impostor pairs need two different fingers. The count is taken after the limit, so --fingers
    // 1 ends here as well.
    if (db.fingers.size() < 2) {
        error = "fewer than two fingers (files <finger>_<impression>.pgm) in " + folder;
        return false;
    }
    return true;
}

// Centre of the print: the mean position of the 16 x 16 blocks whose grey-level spread is at
// least 0.35 of the 95th percentile of all blocks' (and at least 6), which separates ridge
// texture from the flat background of these captures.
void print_centre(const Grey &g, int &cy, int &cx) {
    constexpr int kBlock = 16;
    struct Block {
        int y, x;
        double spread;
    };
    std::vector<Block> blocks;
    // Blocks tile the image from the top left without overlap; a strip narrower than 16 pixels at
    // the right or bottom edge is left out.
    for (int y = 0; y + kBlock <= g.rows; y += kBlock)
        for (int x = 0; x + kBlock <= g.cols; x += kBlock) {
            double s = 0, s2 = 0;
            for (int r = 0; r < kBlock; ++r)
                for (int c = 0; c < kBlock; ++c) {
                    const double v = g.pixels[size_t(y + r) * g.cols + x + c];
                    s += v;
                    s2 += v * v;
                }
            const double n = kBlock * kBlock;
            // The spread is the standard deviation, from the mean of squares less the squared
            // mean. In a flat block rounding can push that difference slightly below 0, and the
            // max keeps the square root from giving NaN.
            blocks.push_back({y + kBlock / 2, x + kBlock / 2, std::sqrt(std::max(0.0, s2 / n - (s / n) * (s / n)))});
        }
    // The image's middle is the fallback, kept when the image is smaller than one block or no
    // block reaches the threshold.
    cy = g.rows / 2;
    cx = g.cols / 2;
    if (blocks.empty()) return;
    std::vector<double> spreads;
    for (const Block &b : blocks) spreads.push_back(b.spread);
    std::sort(spreads.begin(), spreads.end());
    // With 100 blocks the index is 0.95 * 99 = 94.05, cut to 94. A spread of 40 there gives a
    // threshold of 14; a spread of 10 gives 3.5, raised to 6. Using a percentile instead of the
    // maximum keeps a few extreme blocks from setting the threshold. The size is at least 1 here,
    // so the subtraction cannot wrap.
    const double threshold = std::max(6.0, 0.35 * spreads[size_t(0.95 * double(spreads.size() - 1))]);
    double sy = 0, sx = 0, n = 0;
    for (const Block &b : blocks)
        if (b.spread >= threshold) {
            sy += b.y;
            sx += b.x;
            n += 1;
        }
    if (n > 0) {
        cy = int(sy / n);
        cx = int(sx / n);
    }
}

Grey crop_around_centre(const Grey &g, int size) {
    int cy, cx;
    print_centre(g, cy, cx);
    // A side shorter than the requested size is kept whole, so the result can be smaller than size
    // x size and need not be square. It also keeps the upper bounds of the clamps below from going
    // negative.
    const int rows = std::min(size, g.rows), cols = std::min(size, g.cols);
    // Near an edge the window is shifted inwards, not padded. With 480 rows, a size of 256 and cy
    // = 400, the top would be 272; it is clamped to 224, so the crop covers rows 224 to 479.
    const int top = std::clamp(cy - rows / 2, 0, g.rows - rows);
    const int left = std::clamp(cx - cols / 2, 0, g.cols - cols);
    Grey out;
    out.rows = rows;
    out.cols = cols;
    out.pixels.resize(size_t(rows) * cols);
    // Copied row by row because the source rows are g.cols apart and the output rows only cols
    // apart.
    for (int r = 0; r < rows; ++r)
        std::copy_n(g.pixels.begin() + long(size_t(top + r) * g.cols + left), cols,
                    out.pixels.begin() + long(size_t(r) * cols));
    return out;
}

// microseconds holds one entry per pair, genuine and impostor together. It stays empty where the
// struct holds the values of a single feature.
struct Scores {
    std::vector<double> genuine, impostor, microseconds;
};

// Per feature of a verifier comparison, the values of the genuine and impostor pairs that
// have a vector (pooled over the databases), and how many pairs had none.
struct FeatureScores {
    std::vector<Scores> per_feature;
    int without_vector = 0;
};

// The open file doubles as the switch for the feature work. pooled is keyed by comparison name and
// lives for the whole run, which is how the values of several databases come together.
struct FeatureOutput {
    std::ofstream file;
    std::map<std::string, FeatureScores> pooled;
};

void report_features(const std::map<std::string, FeatureScores> &pooled) {
    for (const auto &[name, f] : pooled) {
        std::printf("\nfeature AUCs of %s (%zu features; %d pairs without a vector)\n", name.c_str(),
                    f.per_feature.size(), f.without_vector);
        std::printf("%8s %7s %10s %10s\n", "feature", "AUC", "gen median", "imp median");
        for (size_t i = 0; i < f.per_feature.size(); ++i) {
            const Scores &s = f.per_feature[i];
            // An AUC needs values on both sides, so a feature lacking either is skipped; the
            // printed index still is its position in the vector.
            if (s.genuine.empty() || s.impostor.empty()) continue;
            std::printf("%8zu %7.4f %10.1f %10.1f\n", i, error_rates(s.genuine, s.impostor).auc, median(s.genuine),
                        median(s.impostor));
        }
    }
}

// Rates are fractions and are printed as percentages, the AUC as it is. The widths must match the
// header line in main: the bracketed interval takes 1 + 6 + 2 + 6 + 1 = 16 characters, hence its
// %16s there.
void report(const std::string &label, const char *comparison, const Scores &s, int failures_to_extract) {
    const ErrorRates r = error_rates(s.genuine, s.impostor);
    std::printf("%-16s %-10s %6zu %7zu %6.2f [%6.2f, %6.2f] %7.2f %7.2f %6.4f %9.1f %4d\n", label.c_str(), comparison,
                s.genuine.size(), s.impostor.size(), 100 * r.eer, 100 * r.eer_low, 100 * r.eer_high,
                100 * r.fnmr_at_fmr_1, 100 * r.fnmr_at_fmr_0_1, r.auc, median(s.microseconds), failures_to_extract);
}

// The FVC protocol over the database's prints, each comparison timed on its own.
bool run_protocol(Context &context, const Comparison &comparison, const Database &db,
                  std::map<int, std::vector<Print>> &prints, std::ofstream &csv, Scores &scores,
                  FeatureOutput &features, std::string &error) {
    // fa and fb are finger numbers, while ia and ib are positions in that finger's list of prints.
    // False means error is set and the whole protocol stops; rows already written stay in the
    // files.
    auto run = [&](int fa, size_t ia, int fb, size_t ib, bool genuine) {
        double score = 0;
        // Only the compare call lies between the two clock readings, so file output and the
        // feature vector do not count towards the reported time.
        const auto start = std::chrono::steady_clock::now();
        const bool ok = comparison.compare(context, prints[fa][ia], prints[fb][ib], score, error);
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        if (!ok) return false;
        (genuine ? scores.genuine : scores.impostor).push_back(score);
        scores.microseconds.push_back(us);
        if (csv.is_open())
            csv << db.name << ',' << comparison.name << ',' << (genuine ? "genuine" : "impostor") << ',' << fa << ','
                << db.impressions.at(fa)[ia] << ',' << fb << ',' << db.impressions.at(fb)[ib] << ',' << score << ','
                << us << '\n';
        if (features.file.is_open() && comparison.features) {
            std::vector<uint16_t> v;
            if (!comparison.features(context, prints[fa][ia], prints[fb][ib], v, error)) return false;
            FeatureScores &pooled = features.pooled[comparison.name];
            // Must come before the values are stored by index below. It makes one slot per feature
            // on the first pair and changes nothing afterwards.
            pooled.per_feature.resize(size_t(comparison.feature_count));
            features.file << db.name << ',' << comparison.name << ',' << (genuine ? "genuine" : "impostor") << ',' << fa
                          << ',' << db.impressions.at(fa)[ia] << ',' << fb << ',' << db.impressions.at(fb)[ib];
            // A pair with an empty vector still gets its row, which then ends after the second
            // impression number.
            for (uint16_t x : v) features.file << ',' << x;
            features.file << '\n';
            // An empty vector, as from a print that failed to extract, is counted instead of
            // stored. The size test also keeps k within per_feature.
            if (v.size() != size_t(comparison.feature_count)) {
                ++pooled.without_vector;
            } else {
                for (size_t k = 0; k < v.size(); ++k)
                    (genuine ? pooled.per_feature[k].genuine : pooled.per_feature[k].impostor).push_back(v[k]);
            }
        }
        return true;
    };
    // Each unordered pair is compared once, with the earlier print first, as compare expects the
    // enrolled one there. Three fingers with two impressions each give 3 * 1 = 3 genuine pairs and
    // 3 * 2 * 2 = 12 impostor pairs.
    for (size_t f = 0; f < db.fingers.size(); ++f) {
        const int fa = db.fingers[f];
        for (size_t i = 0; i < prints[fa].size(); ++i) {
            for (size_t j = i + 1; j < prints[fa].size(); ++j)
                if (!run(fa, i, fa, j, true)) return false;
            for (size_t g = f + 1; g < db.fingers.size(); ++g) {
                const int fb = db.fingers[g];
                for (size_t j = 0; j < prints[fb].size(); ++j)
                    if (!run(fa, i, fb, j, false)) return false;
            }
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (const int rc = parse(argc, argv, o)) return rc < 0 ? 0 : rc;

    std::ofstream csv;
    if (!o.csv.empty()) {
        csv.open(o.csv);
        if (!csv) {
            std::fprintf(stderr, "halvo-eval: cannot write %s\n", o.csv.c_str());
            return kExitBadInput;
        }
        csv << "database,comparison,kind,finger_a,impression_a,finger_b,impression_b,score,microseconds\n";
    }
    FeatureOutput features;
    if (!o.features.empty()) {
        features.file.open(o.features);
        if (!features.file) {
            std::fprintf(stderr, "halvo-eval: cannot write %s\n", o.features.c_str());
            return kExitBadInput;
        }
        features.file << "database,comparison,kind,finger_a,impression_a,finger_b,impression_b,features...\n";
    }

    Context context;
    context.session = pb_session_create();
    if (!context.session) {
        std::fprintf(stderr, "halvo-eval: out of memory\n");
        return kExitFailed;
    }
    // Deletes the session on every return below. The prints are local to the database loop, so
    // they are destroyed before the session is.
    struct SessionGuard {
        pb_session *s;
        ~SessionGuard() { pb_session_delete(s); }
    } guard{context.session};
    const RecordSource &source = *find_record_source(o.source);

    std::printf("%-16s %-10s %6s %7s %6s %16s %7s %7s %6s %9s %4s\n", "database", "comparison", "genuine", "impost",
                "EER%", "[low, high]%", "FMR100", "FMR1000", "AUC", "median us", "FTE");
    std::map<std::string, Scores> pooled;
    int pooled_failures = 0;
    for (const std::string &folder : o.databases) {
        Database db;
        std::string error;
        if (!scan(o, folder, db, error)) {
            std::fprintf(stderr, "halvo-eval: %s\n", error.c_str());
            return kExitBadInput;
        }

        // Every print once.
        std::map<int, std::vector<Print>> prints;
        int failures = 0;
        for (int finger : db.fingers)
            for (const std::string &path : db.files[finger]) {
                Grey image;
                if (!read_pgm(path, image, error)) {
                    std::fprintf(stderr, "halvo-eval: %s\n", error.c_str());
                    return kExitBadInput;
                }
                // Cropping cuts without scaling, so the resolution passed to extract still holds.
                if (o.crop) image = crop_around_centre(image, o.crop);
                Print print;
                if (!source.extract(context, image, db.dpi, print, error)) {
                    std::fprintf(stderr, "halvo-eval: %s: %s\n", path.c_str(), error.c_str());
                    return kExitFailed;
                }
                // A failed print counts here but is still stored, so its pairs are scored and the
                // positions stay in step with db.impressions.
                failures += print.failed;
                prints[finger].push_back(std::move(print));
            }
        pooled_failures += failures;

        // All comparisons run over the same extracted prints, so their figures can be set side by
        // side.
        for (const std::string &name : o.comparisons) {
            const Comparison &comparison = *find_comparison(name);
            Scores scores;
            if (!run_protocol(context, comparison, db, prints, csv, scores, features, error)) {
                std::fprintf(stderr, "halvo-eval: %s, %s: %s\n", db.name.c_str(), comparison.name, error.c_str());
                return kExitFailed;
            }
            // Reached, for example, with --impressions 1. Impostor scores cannot be missing here,
            // since scan assures two fingers with at least one print each.
            if (scores.genuine.empty()) {
                std::fprintf(stderr, "halvo-eval: %s: no finger has two impressions\n", db.name.c_str());
                return kExitBadInput;
            }
            report(db.name, comparison.name, scores, failures);
            // The raw scores are joined, not the finished figures, so the pooled error rates come
            // from one threshold scale across all databases instead of an average.
            Scores &p = pooled[name];
            p.genuine.insert(p.genuine.end(), scores.genuine.begin(), scores.genuine.end());
            p.impostor.insert(p.impostor.end(), scores.impostor.begin(), scores.impostor.end());
            p.microseconds.insert(p.microseconds.end(), scores.microseconds.begin(), scores.microseconds.end());
        }
    }
    // With a single database the pooled row would only repeat the one above it.
    if (o.databases.size() > 1)
        for (const std::string &name : o.comparisons)
            report("pooled", find_comparison(name)->name, pooled[name], pooled_failures);
    if (features.file.is_open()) report_features(features.pooled);
    return 0;
}
