// Binarisation and thinning of arbitrary planes: both bytes of geometry and every pixel come from
// the input, the plane's rows are separate allocations (a read beside a row is caught), and
// objects may touch the outermost pixels. Thinning must stay inside the plane, never add object
// pixels and leave binary planes binary; the binarisers must keep their planes complementary.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "bal_binarize.h"
#include "bal_image.h"
#include "bal_thinning.h"
#include "fuzz_check.h"

// Two geometry bytes give 1 to 48 rows and columns (50 gives 1 + 50 % 48 = 3), the third byte is
// split into options, and the rest feeds the planes of the thinning, binarising and packing stages
// in turn. Arbitrary input has no known answer, so the results are judged by relations between
// planes before and after a call, or between ridge and valley.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const uint32_t rows = 1 + data[0] % 48, cols = 1 + data[1] % 48, n = rows * cols;
    const uint8_t selector = data[2];
    data += 3;
    size -= 3;
    // Short input repeats from its start. With nothing left after the three option bytes the
    // modulus would be zero, so the lambda gives 0 instead.
    auto byte = [&](uint32_t i) { return size ? data[i % size] : uint8_t(0); };

    // Thinning: mostly 0 and 1, now and then any value (values other than 1 are objects).
    const bool binary = selector & 1;
    std::vector<std::vector<uint8_t>> plane(rows);
    for (uint32_t y = 0; y < rows; ++y) {
        plane[y].resize(cols);
        for (uint32_t x = 0; x < cols; ++x) {
            const uint8_t b = byte(y * cols + x);
            // The conditional binds last: (binary || b % 7) ? b & 1 : b. Without binary, multiples
            // of 7 keep their value, so 14 stays 14 while 15 becomes 1.
            plane[y][x] = binary || b % 7 ? b & 1 : b;
        }
    }
    // Thinning writes through the row pointers into plane itself, so the comparison below needs a
    // copy taken first.
    const std::vector<std::vector<uint8_t>> before = plane;
    std::vector<uint8_t *> pointers(rows);
    for (uint32_t y = 0; y < rows; ++y) pointers[y] = plane[y].data();
    check(bal_contour_thin_scale(pointers.data(), rows, cols, 1 + (selector >> 1 & 1)) == BAL_OK);
    for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t x = 0; x < cols; ++x) {
            // 1 is background, so a 1 that changed would be an added object pixel; cells with
            // other values are free to change.
            if (before[y][x] == 1) check(plane[y][x] == 1);
            if (binary) check(plane[y][x] <= 1);
        }

    // Binarisers on the same bytes as a signed image.
    std::vector<int8_t> image(n);
    for (uint32_t i = 0; i < n; ++i) image[i] = int8_t(byte(i));
    // Only whole blocks count: 20 rows in blocks of 8 give br = 2, and a block larger than the
    // plane gives 0 and an empty mask.
    const uint32_t block = 1 + (selector >> 2) % 8, br = rows / block, bc = cols / block;
    std::vector<uint8_t> mask(size_t(br) * bc), weights(n), ridge(n), valley(n);
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = byte(uint32_t(i) * 7) & 1;
    for (uint32_t i = 0; i < n; ++i) weights[i] = byte(i * 3);
    if (bal_binarize_local_histogram_threshold(image.data(), weights.data(), rows, cols, mask.data(), block,
                                               uint8_t(selector % 101), ridge.data(), valley.data()) == BAL_OK) {
        // With 0 as object, a sum of 1 is an object in one plane and 2 an object in neither; 0
        // would claim the pixel for both.
        for (uint32_t i = 0; i < n; ++i) check(ridge[i] + valley[i] >= 1 && ridge[i] + valley[i] <= 2);
        bal_binarize_remove_edges(ridge.data(), valley.data(), rows, cols, byte(1) % 4, byte(2) % 60, byte(3) % 4,
                                  byte(4) % 60);
        bal_binarize_remove_dots(ridge.data(), valley.data(), weights.data(), rows, cols);
        for (uint32_t i = 0; i < n; ++i) check(ridge[i] <= 1 && valley[i] <= 1);
    }
    if (bal_binarize_local_threshold(image.data(), weights.data(), rows, cols, block, ridge.data(), valley.data()) ==
        BAL_OK)
        for (uint32_t i = 0; i < n; ++i) check(ridge[i] + valley[i] >= 1);
    bal_binarize_remove_holes(ridge.data(), rows, cols, valley.data());
    // Source and destination are the same plane, so this also exercises the blur in place.
    check(bal_binarize_blur(valley.data(), rows, cols, valley.data()) == BAL_OK);

    std::vector<uint8_t> direction(n), length(n);
    for (uint32_t i = 0; i < n; ++i) {
        direction[i] = byte(i + 1);
        length[i] = byte(i + 2);
    }
    check(bal_binarize_cross_section(image.data(), int32_t(rows), int32_t(cols), direction.data(), length.data(),
                                     mask.data(), br, bc, block, ridge.data(), valley.data()) == BAL_OK);

    std::vector<int16_t> wide(n);
    std::vector<uint16_t> kernel(n);
    for (uint32_t i = 0; i < n; ++i) {
        // Two neighbouring bytes form one signed value, covering the full 16-bit range: 0x80 and
        // 0x01 give -32767.
        wide[i] = int16_t(byte(i) << 8 | byte(i + 1));
        kernel[i] = uint16_t(byte(i + 5) << 4);
    }
    // Each packed row starts on a byte boundary: 9 columns take 2 bytes, so 3 rows take 6.
    const size_t packed = size_t(rows) * ((cols + 7) / 8);
    std::vector<uint8_t> ridge_bits(packed), valley_bits(packed), bytes(n);
    bal_binarize_bandpass(wide.data(), int32_t(rows), int32_t(cols), kernel.data(), ridge_bits.data(),
                          valley_bits.data());
    // Packed planes mark a pixel with a set bit, so here disjoint means no common 1, whereas the
    // byte planes above must not share a 0.
    for (size_t i = 0; i < packed; ++i) check((ridge_bits[i] & valley_bits[i]) == 0);
    bal_binary_1bit_to_8bit(ridge_bits.data(), int32_t(rows), int32_t(cols), bytes.data());
    std::vector<uint8_t> again(packed);
    bal_binary_8bit_to_1bit(bytes.data(), rows, cols, again.data());
    // Whole bytes are compared, so the unused bits at the end of each row have to survive the
    // round trip too.
    check(again == ridge_bits);
    // An odd last row or column is dropped; a plane one pixel wide or high gives an empty output.
    std::vector<uint8_t> half(size_t(rows / 2) * (cols / 2));
    bal_binarize_scale_down_2(bytes.data(), rows, cols, half.data());
    return 0;
}
