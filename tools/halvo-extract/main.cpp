// halvo-extract: minutiae templates from one fingerprint image.
//
// Reads an 8-bit grey PGM, or generates a synthetic print when no file is given; extracts with
// the chosen extractor table (full, speed, half resolution or slice); writes each chosen
// template type to a file; prints the minutiae count, the image quality, the cores and deltas
// and each record's size; and, with --overlay, writes a colour PPM of the image with the
// minutiae drawn on it. Only the library's public API is used.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "bal_extract_template.h"
#include "embedded_extractor.h"
#include "halvo_synthetic.h"
#include "minutiae.h"
#include "pb_algorithm_chain.h"
#include "pb_image.h"
#include "pb_image_operations.h"
#include "pb_iso19794.h"
#include "pb_session.h"
#include "pb_slice_extractor.h"
#include "pb_template.h"
#include "pnm.h"

namespace fs = std::filesystem;
using halvo::tools::Grey;
using halvo::tools::Rgb;

namespace {

// Makes one straight pass from arguments to output files. The argument parser fills Options with
// pointers into two constant tables, main obtains a grey image, and one session and one image
// object serve the extractions that follow. A first extraction fills Summary, which feeds the
// printed counts and the overlay; each requested template type then gets an extraction of its own
// through the chosen table. The exit status is 2 for arguments or images that cannot be used and 1
// for other failures.
constexpr int kExitFailed = 1;
constexpr int kExitBadInput = 2;

// One choice of --extractor. The slice flag decides which summarise function main calls and which
// template types are allowed.
struct Extractor {
    const char *name;
    const pb_extractorI *table;
    // Read only by the summary extraction, while the written records come from the table. The two
    // must describe the same mode, or the printed count would not match the files.
    uint16_t mode;  // the table's flag word, for the summary extraction
    bool slice;
    const char *description;
};
// The first entry is the default that Options points to, so reordering the table changes what runs
// without --extractor.
const Extractor kExtractors[] = {
    {"full", &embedded_extractor, 0, false, "embedded extractor, full mode"},
    {"speed", &embedded_speed_extractor, BAL_EXTRACT_SPEED, false, "embedded extractor, speed mode"},
    {"half", &embedded_speedmem_extractor, BAL_EXTRACT_HALF_RESOLUTION, false,
     "embedded extractor, half-resolution mode (works at 250 dpi)"},
    {"slice", &slice_extractor, 0, true, "slice extractor (overlapping slices of a tall image)"},
};

// One choice of --type. The code is what the extractor table receives, and the file ending is
// appended to the input's stem and a dot.
struct TemplateType {
    const char *name;
    int32_t code;
    bool slice;        // the slice extractor writes it too
    const char *file;  // file name ending
    const char *description;
};
// Eleven types, eight of which the slice extractor writes too. The endings must stay distinct,
// because the records of one run share a folder and a stem and would overwrite each other.
const TemplateType kTypes[] = {
    {"iso", PB_TEMPLATE_TYPE_ISO, true, "iso.fmr", "ISO/IEC 19794-2:2011 record"},
    {"iso2005", PB_TEMPLATE_TYPE_ISO_2005, true, "iso2005.fmr", "ISO/IEC 19794-2:2005 record"},
    {"ansi", PB_TEMPLATE_TYPE_ANSI, true, "ansi.fmr", "ANSI INCITS 378-2009 record"},
    {"ansi2004", PB_TEMPLATE_TYPE_ANSI_2004, true, "ansi2004.fmr", "ANSI INCITS 378-2004 record"},
    {"card", PB_TEMPLATE_TYPE_ISO_CC, true, "card.tlv", "ISO compact card, 2011 layout"},
    {"card2005", PB_TEMPLATE_TYPE_ISO_CC_OLD, true, "card2005.tlv", "ISO compact card, 2005 layout"},
    {"ehm", PB_TEMPLATE_TYPE_EHM, true, "ehm.tlv", "compact card with orientation and frequency fields"},
    {"ehm-image", PB_TEMPLATE_TYPE_EHM_FUSION, false, "ehm-image.tlv", "the same with the image"},
    {"ehm-card", PB_TEMPLATE_TYPE_EHM_CC, true, "ehm-card.tlv", "compact card in the EHM form"},
    {"ehm-hr", PB_TEMPLATE_TYPE_EHM_HR, false, "ehm-hr.tlv", "with the fields three times finer as well"},
    {"ehm-hr-image", PB_TEMPLATE_TYPE_EHM_HR_FUSION, false, "ehm-hr-image.tlv", "the same with the image"},
};

// Defaults stand for options that are not given. The extractor and type pointers refer to the
// constant tables, so nothing here owns or frees them.
struct Options {
    std::string input;  // empty: synthetic print
    int dpi = 500;
    const Extractor *extractor = &kExtractors[0];
    std::vector<const TemplateType *> types;
    std::string out = "halvo-extract-out";
    bool overlay = false;
    int seed = 1;
};

// The stream is a parameter because --help is a success and prints to stdout, while a bad argument
// prints the same text to stderr.
void usage(FILE *to) {
    std::fprintf(to,
                 "usage: halvo-extract [options] [IMAGE.pgm]\n"
                 "  IMAGE.pgm          8-bit grey binary PGM; without it a synthetic print is generated\n"
                 "  --dpi N            resolution of the image in dots per inch (default 500)\n"
                 "  --extractor NAME   full, speed, half or slice (default full)\n"
                 "  --type LIST        template types to write, comma-separated, or all (default iso)\n"
                 "  --out DIR          folder of the outputs (default halvo-extract-out)\n"
                 "  --overlay          also write a colour PPM of the image with the minutiae drawn on it\n"
                 "  --seed N           seed of the synthetic print (default 1)\n"
                 "  --list             list the extractors and template types\n"
                 "Positions are printed as (row, column) of the image.\n");
}

void list() {
    std::printf("extractors:\n");
    for (const Extractor &e : kExtractors) std::printf("  %-13s %s\n", e.name, e.description);
    std::printf("template types (* not written by the slice extractor):\n");
    for (const TemplateType &t : kTypes)
        std::printf("  %-13s type %-3d%s %s\n", t.name, t.code, t.slice ? " " : "*", t.description);
}

// Accepts a decimal number only if the whole text is used and it lies in low to high, both
// included. On failure out keeps its former value.
bool parse_int(const char *text, int low, int high, int &out) {
    char *end = nullptr;
    // strtol reports overflow only through errno and leaves errno alone on success, so it has to
    // be cleared first.
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // The first test rejects empty text, for which strtol would return 0 with end at the
    // terminator. The end test rejects trailing characters, as in 12x.
    if (!*text || !end || *end != '\0' || errno || v < low || v > high) return false;
    out = int(v);
    return true;
}

// Resolves the comma-separated names to table entries in the order given, keeping duplicates. It
// reads o.extractor to expand "all", so the extractor must be settled before the call.
bool parse_types(const std::string &list, Options &o) {
    o.types.clear();
    size_t start = 0;
    // The comparison includes list.size() so that an empty last name is still looked at: "iso,"
    // has size 4, start becomes 4, and the empty name is refused as unknown.
    while (start <= list.size()) {
        // find gives npos when no comma is left, and min turns that into the end of the list. For
        // "iso,card" the commas are taken at 3 and 8, then start is 9 and the loop ends.
        const size_t comma = std::min(list.find(',', start), list.size());
        const std::string name = list.substr(start, comma - start);
        if (name == "all") {
            for (const TemplateType &t : kTypes)
                if (t.slice || !o.extractor->slice) o.types.push_back(&t);
        } else {
            const TemplateType *found = nullptr;
            for (const TemplateType &t : kTypes)
                if (name == t.name) found = &t;
            if (!found) return false;
            o.types.push_back(found);
        }
        start = comma + 1;
    }
    return !o.types.empty();
}

// 0 to go on, -1 to stop with success, else the exit code.
int parse(int argc, char **argv, Options &o) {
    // Kept as text until the loop is over, since --extractor may come after --type on the command
    // line and changes what "all" means.
    std::string types = "iso";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves i past it, even if it begins with a dash, so "--dpi
        // -5" reaches the range check. At the end of the list it gives null and leaves i alone.
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return -1;
        } else if (arg == "--list") {
            list();
            return -1;
        } else if (arg == "--dpi") {
            // The upper bound is the largest value a uint16_t holds, the type main converts the
            // resolution to. A missing value and a bad one share this message.
            if (!(v = value()) || !parse_int(v, 1, 65535, o.dpi)) {
                std::fprintf(stderr, "halvo-extract: --dpi takes the resolution in dots per inch, 1 to 65535\n");
                return kExitBadInput;
            }
        } else if (arg == "--extractor" && (v = value())) {
            // Cleared before the search so that an unknown name shows up as null and does not
            // silently keep the default.
            o.extractor = nullptr;
            for (const Extractor &e : kExtractors)
                if (std::strcmp(v, e.name) == 0) o.extractor = &e;
            if (!o.extractor) {
                std::fprintf(stderr, "halvo-extract: unknown extractor '%s' (see --list)\n", v);
                return kExitBadInput;
            }
        } else if (arg == "--type" && (v = value())) {
            types = v;
        } else if (arg == "--out" && (v = value())) {
            o.out = v;
        } else if (arg == "--overlay") {
            o.overlay = true;
        } else if (arg == "--seed" && (v = value()) && parse_int(v, 0, 1 << 30, o.seed)) {
        } else if (!arg.empty() && arg[0] != '-' && o.input.empty()) {
            o.input = arg;
        } else {
            // Also reached by an option whose value is missing, by a seed outside 0 to 2^30 and by
            // a second image name, because their conditions above fail. v is set only if a value
            // was taken, which selects the longer message.
            std::fprintf(stderr, "halvo-extract: bad argument '%s'%s\n", arg.c_str(), v ? " or its value" : "");
            usage(stderr);
            return kExitBadInput;
        }
    }
    if (!parse_types(types, o)) {
        std::fprintf(stderr, "halvo-extract: unknown template type in '%s' (see --list)\n", types.c_str());
        return kExitBadInput;
    }
    // "all" has already left out the types the slice extractor lacks, so this catches only those
    // named explicitly, such as ehm-hr.
    for (const TemplateType *t : o.types)
        if (o.extractor->slice && !t->slice) {
            std::fprintf(stderr, "halvo-extract: the slice extractor does not write type %s\n", t->name);
            return kExitBadInput;
        }
    return 0;
}

// A synthetic loop with scattered planted minutiae, from the test generator.
Grey synthetic(int seed, size_t *planted) {
    // The size is fixed at 400 rows by 320 columns whatever --dpi says. The one seed drives both
    // the print and the placing of its minutiae, so a seed repeats its image.
    halvo::test::PrintParams p;
    p.rows = 400;
    p.cols = 320;
    p.flow = halvo::test::Flow::Loop;
    p.orientation = 0.3;
    p.noise_sigma = 10;
    p.seed = uint32_t(seed);
    p.minutiae = halvo::test::scatter_minutiae(p, 40, 24, 20, uint32_t(seed));
    const halvo::test::SyntheticPrint print = halvo::test::synthetic_print(p);
    *planted = print.truth.minutiae.size();
    return Grey{print.rows, print.cols, print.pixels};
}

// Gives the text for a result code. Codes without a case, such as PB_RC_MALFORMED from the slice
// summary, read as "failed"; the callers print the number beside it to tell them apart.
const char *describe(pb_rc rc) {
    switch (rc) {
        case PB_RC_FAILED:
            return "failed";
        case PB_RC_BAD_ARGUMENT:
            return "the image is too small or too large for the extractor, or a bad argument";
        case PB_RC_REFUSED:
            return "the record writer refused the minutiae";
        case PB_RC_NO_MEMORY:
            return "out of memory";
        case PB_RC_OUT_OF_RANGE:
            return "a value out of range";
        case PB_RC_NOT_SUPPORTED:
            return "not supported (too few minutiae, or missing fields)";
        default:
            return "failed";
    }
}

// The three deleters let unique_ptr release the library's objects through its own free functions
// on every return path. unique_ptr does not call them for null.
struct SessionDeleter {
    void operator()(pb_session *s) const { pb_session_delete(s); }
};
struct ImageDeleter {
    void operator()(pb_image *i) const { pb_image_delete(i); }
};
struct RecordDeleter {
    void operator()(minutiastruct *r) const { pb_template_container_free(r); }
};
using Session = std::unique_ptr<pb_session, SessionDeleter>;
using Image = std::unique_ptr<pb_image, ImageDeleter>;
using Record = std::unique_ptr<minutiastruct, RecordDeleter>;

// What the summary and the overlay show: positions in the coordinates of a rows x cols image.
struct Summary {
    // Size of the record's coordinate system, which can differ from that of the input image. The
    // overlay uses the ratio of the two to place its marks.
    uint16_t rows = 0, cols = 0;
    std::vector<bal_minutia> minutiae;
    std::vector<bal_ref_point> cores, deltas;
    // Separates "none found" from "not looked for": main prints "no cores" only when this is set.
    bool singular_points = false;  // cores and deltas known
    int quality = 0;
};

// The embedded extractors' record of the image as they see it (the same working geometry
// and mode), with cores and deltas.
pb_rc summarise_embedded(pb_session *session, pb_image *image, uint16_t mode, Summary &s) {
    // Works out the size and resolution at which the extractor for this mode processes the image,
    // using the session's resolution setting or 500 if it has none.
    embedded_geometry g{};
    pb_rc rc = embedded_working_geometry(pb_image_get_rows(image), pb_image_get_cols(image),
                                         pb_image_get_vertical_resolution(image),
                                         pb_session_get_int(session, PB_EXTRACTOR_KEY_DPI, 500), mode, &g);
    if (rc != PB_RC_OK) return rc;
    // Both branches yield a reference that this function must give back: a new scaled image, or an
    // extra hold on the caller's. The unique_ptr can therefore release either without taking the
    // image from main.
    Image scaled(g.rescale ? pb_image_scale_size_res(image, g.rows, g.cols, g.resolution, g.resolution)
                           : pb_image_retain(image));
    if (!scaled) return PB_RC_NO_MEMORY;
    void *out = nullptr;
    // Cores and deltas are added to the mode's own flags here, as the summary wants them. The
    // minutiae limit and order come from the session.
    const int result = bal_extract_template(
        pb_image_get_pixels(scaled.get()), pb_image_get_rows(scaled.get()), pb_image_get_cols(scaled.get()), 0, 0, 0, 0,
        embedded_max_minutiae(session), embedded_minutiae_order(session),
        uint16_t(mode | BAL_EXTRACT_CORES | BAL_EXTRACT_DELTAS), BAL_FORMAT_RECORD, &out, nullptr);
    // The call returns its own kind of result, converted here to the pb_rc that main describes and
    // maps to an exit status.
    if (result != 0) return pb_rc_convert_from_pbi(result);
    // Takes ownership at once, so the record is freed on return. The assign calls below copy the
    // arrays into the summary before that happens.
    Record record(static_cast<minutiastruct *>(out));
    s.rows = record->set.rows;
    s.cols = record->set.cols;
    s.minutiae.assign(record->set.minutiae, record->set.minutiae + record->set.count);
    s.cores.assign(record->cores.points, record->cores.points + record->cores.count);
    s.deltas.assign(record->deltas.points, record->deltas.points + record->deltas.count);
    s.singular_points = true;
    s.quality = record->set.image_quality;
    return PB_RC_OK;
}

// The slice extractor keeps no cores or deltas: its ISO record gives the minutiae.
pb_rc summarise_slices(pb_session *session, pb_image *image, Summary &s) {
    pb_template *t = nullptr;
    // Goes through the same table as the written files, always asking for the ISO type, whatever
    // --type lists.
    const pb_rc rc = slice_extractor.extract_template(session, image, nullptr, PB_TEMPLATE_TYPE_ISO, &t);
    if (rc != PB_RC_OK) return rc;
    minutiae_set set{};
    const int read = pb_iso19794_2_to_minutiastruct(pb_template_get_data(t), pb_template_get_data_size(t), &set);
    // Deleted before the read result is tested, so that a record that cannot be read is released
    // as well.
    pb_template_delete(t);
    if (read != 0) return PB_RC_MALFORMED;
    s.rows = set.rows;
    s.cols = set.cols;
    s.minutiae.assign(set.minutiae, set.minutiae + set.count);
    s.quality = set.image_quality;
    return PB_RC_OK;
}

// Drawing on an RGB image, clipped.
struct Canvas {
    Rgb &image;
    void dot(int y, int x, const uint8_t (&c)[3]) {
        // Marks near the border may reach outside the image; those pixels are dropped one by one
        // and the rest of the shape stays.
        if (y < 0 || x < 0 || y >= image.rows || x >= image.cols) return;
        // Three bytes per pixel, row by row: with 320 columns, row 2 and column 5 start at byte (2
        // * 320 + 5) * 3 = 1935.
        std::memcpy(&image.pixels[(size_t(y) * image.cols + x) * 3], c, 3);
    }
    void line(double y0, double x0, double y1, double x1, const uint8_t (&c)[3]) {
        // One step more than the longer side keeps each move below one pixel, so the line has no
        // gaps, and keeps steps above zero for a line of no length. From (0, 0) to (0, 3) there
        // are 4 steps, hitting columns 0, 1, 2, 2 and 3.
        const int steps = int(std::ceil(std::max(std::fabs(y1 - y0), std::fabs(x1 - x0)))) + 1;
        for (int i = 0; i <= steps; ++i) {
            const double t = double(i) / steps;
            dot(int(std::lround(y0 + t * (y1 - y0))), int(std::lround(x0 + t * (x1 - x0))), c);
        }
    }
    void circle(double y, double x, double r, const uint8_t (&c)[3]) {
        // Approximates the circle by 32 chords of 11.25 degrees, each starting where the last one
        // ended.
        for (int i = 0; i < 32; ++i) {
            const double a = i * 2 * std::numbers::pi / 32, b = (i + 1) * 2 * std::numbers::pi / 32;
            line(y + r * std::sin(a), x + r * std::cos(a), y + r * std::sin(b), x + r * std::cos(b), c);
        }
    }
    void square(double y, double x, double r, const uint8_t (&c)[3]) {
        line(y - r, x - r, y - r, x + r, c);
        line(y + r, x - r, y + r, x + r, c);
        line(y - r, x - r, y + r, x - r, c);
        line(y - r, x + r, y + r, x + r, c);
    }
};

// The image in grey with the minutiae drawn over it: ridge endings red, bifurcations blue, each
// a circle on its position with a stroke in its direction (byte angle, 64 pointing up); cores
// as yellow squares, deltas as green triangles.
Rgb overlay(const Grey &g, const Summary &s) {
    Rgb out{g.rows, g.cols, std::vector<uint8_t>(g.pixels.size() * 3)};
    // Repeats each grey value in all three channels, so the background stays colourless and only
    // the marks have channels that differ.
    for (size_t i = 0; i < g.pixels.size(); ++i) std::memset(&out.pixels[3 * i], g.pixels[i], 3);
    Canvas canvas{out};
    // Converts record positions to image pixels: a 200-row record over a 400-row image gives sy =
    // 2, so y = 50 is drawn at row 100. A zero size gives a scale of 1 and avoids a division by
    // zero.
    const double sy = s.rows ? double(g.rows) / s.rows : 1, sx = s.cols ? double(g.cols) / s.cols : 1;
    static const uint8_t kEnding[3] = {230, 30, 30}, kFork[3] = {30, 90, 255}, kCore[3] = {255, 210, 0},
                         kDelta[3] = {0, 200, 60};
    for (const bal_minutia &m : s.minutiae) {
        const double y = m.y * sy, x = m.x * sx, a = m.angle * 2 * std::numbers::pi / 256;
        // Only type 2 is drawn as a bifurcation; any other type value gets the ending colour.
        const uint8_t(&c)[3] = m.type == 2 ? kFork : kEnding;
        canvas.circle(y, x, 4, c);
        // Rows grow downwards, hence the minus for y. Angle 64 becomes a quarter turn, with sine 1
        // and cosine 0, and the stroke ends 12 pixels above the position.
        canvas.line(y, x, y - 12 * std::sin(a), x + 12 * std::cos(a), c);
    }
    // Cores and deltas come after the minutiae, so they stay on top where marks overlap.
    for (const bal_ref_point &p : s.cores) canvas.square(p.y * sy, p.x * sx, 7, kCore);
    for (const bal_ref_point &p : s.deltas) {
        const double y = p.y * sy, x = p.x * sx;
        canvas.line(y - 8, x, y + 6, x - 8, kDelta);
        canvas.line(y + 6, x - 8, y + 6, x + 8, kDelta);
        canvas.line(y + 6, x + 8, y - 8, x, kDelta);
    }
    return out;
}

bool write_bytes(const std::string &path, const uint8_t *data, size_t size, std::string &error) {
    std::ofstream out(path, std::ios::binary);
    // Writing to a stream that failed to open does nothing and keeps its failed state, so the
    // single test below covers both opening and writing.
    out.write(reinterpret_cast<const char *>(data), std::streamsize(size));
    if (!out) error = "cannot write " + path;
    return bool(out);
}

// "2 cores at (y, x) (y, x)", "no deltas".
std::string points(const std::vector<bal_ref_point> &list, const char *name) {
    if (list.empty()) return std::string("no ") + name + "s";
    std::string text = std::to_string(list.size()) + " " + name + (list.size() > 1 ? "s" : "") + " at";
    for (const bal_ref_point &p : list) text += " (" + std::to_string(p.y) + ", " + std::to_string(p.x) + ")";
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    // A negative value means that help or the list was printed, which ends the program with 0;
    // positive values are exit codes already.
    if (const int stop = parse(argc, argv, o)) return stop < 0 ? 0 : stop;

    std::string error;
    std::error_code ec;
    // An existing folder is not an error. It is made before the image is obtained, because the
    // synthetic print is saved into it.
    fs::create_directories(o.out, ec);
    if (ec) {
        std::fprintf(stderr, "halvo-extract: cannot create the folder %s: %s\n", o.out.c_str(), ec.message().c_str());
        return kExitFailed;
    }

    Grey grey;
    std::string stem;
    if (o.input.empty()) {
        size_t planted = 0;
        grey = synthetic(o.seed, &planted);
        stem = "synthetic";
        const std::string path = (fs::path(o.out) / (stem + ".pgm")).string();
        if (!halvo::tools::write_pgm(path, grey, error)) {
            std::fprintf(stderr, "halvo-extract: %s\n", error.c_str());
            return kExitFailed;
        }
        std::printf("synthetic print: %d x %d pixels at %d dpi, %zu planted minutiae (seed %d): %s\n", grey.rows,
                    grey.cols, o.dpi, planted, o.seed, path.c_str());
    } else {
        if (!halvo::tools::read_pgm(o.input, grey, error)) {
            std::fprintf(stderr, "halvo-extract: %s\n", error.c_str());
            return kExitBadInput;
        }
        // Drops the folder and the last extension: prints/101_1.pgm gives 101_1, and the ISO
        // record becomes 101_1.iso.fmr in the output folder.
        stem = fs::path(o.input).stem().string();
        std::printf("image: %s, %d x %d pixels at %d dpi\n", o.input.c_str(), grey.rows, grey.cols, o.dpi);
    }

    Session session(pb_session_create());
    Image image(pb_image_create(uint16_t(grey.rows), uint16_t(grey.cols), uint16_t(o.dpi), uint16_t(o.dpi),
                                grey.pixels.data(), 0));
    if (!session || !image) {
        std::fprintf(stderr, "halvo-extract: out of memory\n");
        return kExitFailed;
    }

    Summary summary;
    // Runs before any record is written, so an image the extractor refuses produces an error and
    // no template files.
    const pb_rc rc = o.extractor->slice ? summarise_slices(session.get(), image.get(), summary)
                                        : summarise_embedded(session.get(), image.get(), o.extractor->mode, summary);
    if (rc != PB_RC_OK) {
        std::fprintf(stderr, "halvo-extract: extraction failed: %s (result %d)\n", describe(rc), rc);
        // These two results are put down to the image and exit with 2, like an unreadable file;
        // the others, such as lack of memory, exit with 1.
        return rc == PB_RC_BAD_ARGUMENT || rc == PB_RC_FAILED ? kExitBadInput : kExitFailed;
    }
    std::printf("extractor %s: %zu minutiae, image quality %d", o.extractor->name, summary.minutiae.size(),
                summary.quality);
    if (summary.singular_points)
        std::printf(", %s, %s\n", points(summary.cores, "core").c_str(), points(summary.deltas, "delta").c_str());
    else
        std::printf(" (the slice extractor keeps no cores or deltas)\n");

    for (const TemplateType *t : o.types) {
        pb_template *made = nullptr;
        // Extracts afresh for each type on the shared session and image. The first type that fails
        // ends the program, and files written before it remain.
        const pb_rc made_rc = o.extractor->table->extract_template(session.get(), image.get(), nullptr, t->code, &made);
        if (made_rc != PB_RC_OK) {
            std::fprintf(stderr, "halvo-extract: type %s: %s (result %d)\n", t->name, describe(made_rc), made_rc);
            return kExitFailed;
        }
        const std::string path = (fs::path(o.out) / (stem + "." + t->file)).string();
        // Read while the template still exists, since the size is printed after its deletion.
        const uint32_t size = pb_template_get_data_size(made);
        const bool written = write_bytes(path, pb_template_get_data(made), size, error);
        // Comes before the check of the write, so the template is also released when the file
        // could not be written.
        pb_template_delete(made);
        if (!written) {
            std::fprintf(stderr, "halvo-extract: %s\n", error.c_str());
            return kExitFailed;
        }
        std::printf("  %-13s type %-3d %6u bytes  %s\n", t->name, t->code, size, path.c_str());
    }

    if (o.overlay) {
        const std::string path = (fs::path(o.out) / (stem + ".minutiae.ppm")).string();
        // Draws over the original input pixels, not the rescaled image an extractor may have
        // worked on.
        if (!halvo::tools::write_ppm(path, overlay(grey, summary), error)) {
            std::fprintf(stderr, "halvo-extract: %s\n", error.c_str());
            return kExitFailed;
        }
        std::printf("overlay (endings red, bifurcations blue, cores yellow, deltas green): %s\n", path.c_str());
    }
    return 0;
}
