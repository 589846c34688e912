#ifndef HALVO_TEST_DATA_H
#define HALVO_TEST_DATA_H

#include <cstdint>
#include <string>
#include <vector>

namespace halvo::test {

// Folder of the FVC databases (HALVO_FVC_DIR in the environment overrides the build's
// default); empty when it does not exist, so that tests can GTEST_SKIP.
std::string fvc_dir();

struct GreyImage {
    int rows = 0;
    int cols = 0;
    std::vector<uint8_t> pixels;
};

// Reads a binary 8-bit PGM (P5); false on anything else.
bool read_pgm(const std::string &path, GreyImage &out);

// Path of fvc/<database>/<finger>_<impression>.pgm, or empty when the data is absent.
std::string fvc_image_path(const std::string &database, int finger, int impression);

}  // namespace halvo::test

#endif
