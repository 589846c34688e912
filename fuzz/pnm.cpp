// The command-line programs' PGM reader: any bytes either give an image whose pixel count is
// its size, and which reads back the same from its own encoding, or a message.
#include <stdint.h>

#include "fuzz_check.h"
#include "pnm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    halvo::tools::Grey image;
    std::string error;
    if (halvo::tools::parse_pgm(data, size, image, error)) {
        check(image.rows > 0 && image.cols > 0);
        check(image.pixels.size() == size_t(image.rows) * size_t(image.cols));
        const std::vector<uint8_t> again = halvo::tools::encode_pgm(image);
        halvo::tools::Grey back;
        check(halvo::tools::parse_pgm(again.data(), again.size(), back, error));
        check(back.rows == image.rows && back.cols == image.cols && back.pixels == image.pixels);
    } else {
        check(!error.empty());
    }
    return 0;
}
