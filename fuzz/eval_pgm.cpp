// The evaluation program's PGM reader: any bytes either give an image whose pixel count is its
// size or a message.
#include <stdint.h>

#include "fuzz_check.h"
#include "pgm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    halvo::eval::Grey image;
    std::string error;
    if (halvo::eval::parse_pgm(data, size, image, error)) {
        check(image.rows > 0 && image.cols > 0);
        check(image.pixels.size() == size_t(image.rows) * size_t(image.cols));
    } else {
        check(!error.empty());
    }
    return 0;
}
