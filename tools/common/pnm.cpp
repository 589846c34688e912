/*
 * Parses binary PGM images from memory and writes PGM and PPM files. read_pgm loads the whole file
 * and hands the bytes to parse_pgm, which takes the header field by field through next_field, with
 * one offset carried from call to call, and then copies the pixels. Both writers and encode_pgm
 * share one header builder, so files and in-memory bytes have the same layout.
 */
#include "pnm.h"

#include <cctype>
#include <fstream>
#include <iterator>

namespace halvo::tools {

namespace {

// Next whitespace-separated header field, skipping '#' comments.
bool next_field(const uint8_t *data, size_t size, size_t &at, std::string &field) {
    field.clear();
    while (at < size) {
        const unsigned char c = data[at];
        // The skip stops at the newline, which the next pass takes as white space. A '#' also ends
        // a field, so "12#x" gives 12.
        if (c == '#') {
            while (at < size && data[at] != '\n') ++at;
        } else if (std::isspace(c)) {
            ++at;
        } else {
            break;
        }
    }
    while (at < size && !std::isspace(data[at]) && data[at] != '#') field.push_back(char(data[at++]));
    return !field.empty();
}

bool parse_count(const std::string &field, long max, long &value) {
    // Nine digits at most keep the value below 10^9, so it cannot overflow a 32-bit long. Signs
    // are refused by the digit test.
    if (field.empty() || field.size() > 9) return false;
    value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= max;
}

}  // namespace

bool parse_pgm(const uint8_t *data, size_t size, Grey &out, std::string &error) {
    size_t at = 0;
    std::string field;
    long cols = 0, rows = 0, maxval = 0;
    if (!next_field(data, size, at, field) || field != "P5") {
        error = "not a binary PGM (P5) file";
        return false;
    }
    // Width comes before height in the header.
    if (!next_field(data, size, at, field) || !parse_count(field, 65535, cols) || !next_field(data, size, at, field) ||
        !parse_count(field, 65535, rows)) {
        error = "bad image size in the PGM header";
        return false;
    }
    if (!next_field(data, size, at, field) || !parse_count(field, 255, maxval)) {
        error = "not an 8-bit PGM (maxval must be 1..255)";
        return false;
    }
    // A field also ends at the end of the data or at '#', so the separator has to be checked
    // before it is skipped.
    if (at >= size || !std::isspace(data[at])) {
        error = "truncated PGM header";
        return false;
    }
    ++at;  // the single whitespace byte before the pixels
    const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    // Here at <= size, so the subtraction cannot wrap. Bytes after the raster are ignored.
    if (size - at < count) {
        error = "PGM pixel data is shorter than " + std::to_string(cols) + " x " + std::to_string(rows);
        return false;
    }
    // out is first touched here, after every check, so a failed parse leaves it unchanged.
    out.rows = static_cast<int>(rows);
    out.cols = static_cast<int>(cols);
    out.pixels.assign(data + at, data + at + count);
    return true;
}

bool read_pgm(const std::string &path, Grey &out, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    const std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!parse_pgm(reinterpret_cast<const uint8_t *>(data.data()), data.size(), out, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

namespace {

bool write_file(const std::string &path, const std::string &header, const std::vector<uint8_t> &pixels,
                std::string &error) {
    std::ofstream out(path, std::ios::binary);
    out << header;
    out.write(reinterpret_cast<const char *>(pixels.data()), std::streamsize(pixels.size()));
    // A failed open leaves the stream in a failed state through both writes, so this test catches
    // it too.
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

std::string header(const char *magic, int rows, int cols) {
    // With 2 rows and 3 columns, "P5" gives "P5\n3 2\n255\n", 11 bytes; the last newline is the
    // single separator parse_pgm expects.
    return std::string(magic) + "\n" + std::to_string(cols) + " " + std::to_string(rows) + "\n255\n";
}

}  // namespace

std::vector<uint8_t> encode_pgm(const Grey &image) {
    const std::string h = header("P5", image.rows, image.cols);
    std::vector<uint8_t> out(h.begin(), h.end());
    out.insert(out.end(), image.pixels.begin(), image.pixels.end());
    return out;
}

bool write_pgm(const std::string &path, const Grey &image, std::string &error) {
    return write_file(path, header("P5", image.rows, image.cols), image.pixels, error);
}

bool write_ppm(const std::string &path, const Rgb &image, std::string &error) {
    return write_file(path, header("P6", image.rows, image.cols), image.pixels, error);
}

}  // namespace halvo::tools
