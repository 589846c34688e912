#ifndef HALVO_TOOLS_PNM_H
#define HALVO_TOOLS_PNM_H

// Netpbm images for the command-line programs: 8-bit grey PGM ("P5") in, grey PGM and colour
// PPM ("P6") out.

#include <cstdint>
#include <string>
#include <vector>

namespace halvo::tools {

struct Grey {
    int rows = 0;
    int cols = 0;
    std::vector<uint8_t> pixels;  // row-major
};

// Reads a binary 8-bit PGM ("P5", width and height 1..65535, maxval 1..255, comments allowed in
// the header). On failure returns false and says why in error (naming the file).
bool read_pgm(const std::string &path, Grey &out, std::string &error);

// The same from bytes in memory; the error does not name a file.
bool parse_pgm(const uint8_t *data, size_t size, Grey &out, std::string &error);

// "P5" bytes of the image (maxval 255).
std::vector<uint8_t> encode_pgm(const Grey &image);

// Colour image, 3 bytes (red, green, blue) per pixel, row-major.
struct Rgb {
    int rows = 0;
    int cols = 0;
    std::vector<uint8_t> pixels;
};

// Writes the file; false with a message naming it when it cannot be written.
bool write_pgm(const std::string &path, const Grey &image, std::string &error);
bool write_ppm(const std::string &path, const Rgb &image, std::string &error);

}  // namespace halvo::tools

#endif
