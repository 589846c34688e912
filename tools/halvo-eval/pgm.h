#ifndef HALVO_EVAL_PGM_H
#define HALVO_EVAL_PGM_H

#include <cstdint>
#include <string>
#include <vector>

namespace halvo::eval {

struct Grey {
    int rows = 0;
    int cols = 0;
    std::vector<uint8_t> pixels;  // row-major
};

// Reads a binary 8-bit PGM ("P5", maxval 1..255, comments allowed in the header). On failure
// returns false and says why in error (naming the file).
bool read_pgm(const std::string &path, Grey &out, std::string &error);

// The same from bytes in memory; the error does not name a file.
bool parse_pgm(const uint8_t *data, size_t size, Grey &out, std::string &error);

}  // namespace halvo::eval

#endif
