/*
 * Locates test images under a directory taken from the environment or a compiled-in default, and
 * loads binary PGM files. The path functions return an empty string when the directory or file is
 * absent. read_pgm takes its three header numbers through read_token, then the raster in one read.
 */
#include "halvo_test_data.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace halvo::test {

std::string fvc_dir() {
    const char *env = std::getenv("HALVO_FVC_DIR");
    std::string dir = env && *env ? env : HALVO_FVC_DIR;
    // The error_code overload makes a failed lookup come back as false instead of throwing.
    std::error_code ec;
    return std::filesystem::is_directory(dir, ec) ? dir : std::string();
}

std::string fvc_image_path(const std::string &database, int finger, int impression) {
    std::string dir = fvc_dir();
    if (dir.empty()) return {};
    std::string path = dir + "/" + database + "/" + std::to_string(finger) + "_" + std::to_string(impression) + ".pgm";
    std::error_code ec;
    return std::filesystem::exists(path, ec) ? path : std::string();
}

namespace {

// Peeks before consuming, so the number's first digit is still in the stream for the extraction.
bool read_token(std::istream &in, long &value) {
    int c = in.peek();
    while (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '#') {
        if (c == '#') {
            std::string skip;
            std::getline(in, skip);
        } else {
            in.get();
        }
        c = in.peek();
    }
    return bool(in >> value);
}

}  // namespace

bool read_pgm(const std::string &path, GreyImage &out) {
    std::ifstream in(path, std::ios::binary);
    char magic[2];
    if (!in.read(magic, 2) || magic[0] != 'P' || magic[1] != '5') return false;
    long cols, rows, maxval;
    if (!read_token(in, cols) || !read_token(in, rows) || !read_token(in, maxval)) return false;
    if (cols <= 0 || rows <= 0 || cols > 10000 || rows > 10000 || maxval != 255) return false;
    in.get();  // the single white-space byte before the raster
    out.rows = int(rows);
    out.cols = int(cols);
    // At most 10000 x 10000 pixels by the check above. A short raster returns false with out
    // already resized.
    out.pixels.resize(size_t(rows) * size_t(cols));
    return bool(in.read(reinterpret_cast<char *>(out.pixels.data()), std::streamsize(out.pixels.size())));
}

}  // namespace halvo::test
