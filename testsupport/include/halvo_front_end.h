#ifndef HALVO_FRONT_END_H
#define HALVO_FRONT_END_H

// The front half of the minutiae extraction, stage by stage as the extraction pipeline runs it
// (ghost removal and whole blocks, segmentation, wavelength input, local normalisation,
// orientation, quality, oriented smoothing, wavelength field, Gabor filter), for the tests and
// the benchmark of the enhancement stages on real prints. Every buffer is kept for
// inspection; an observer sees where each stage begins and ends.

#include <cstdint>
#include <string>
#include <vector>

#include "halvo_reference_gabor.h"
#include "halvo_test_data.h"

namespace halvo::test {

enum class ExtractMode { full, speed, half };

struct FrontEnd {
    ExtractMode mode = ExtractMode::full;
    uint32_t rows = 0, cols = 0;  // working image, whole blocks
    uint32_t block = 0, block_rows = 0, block_cols = 0;
    uint32_t g = 1;                         // wavelength image scale
    int32_t scale = 1;                      // resolution scale s
    std::vector<uint8_t> resized;           // ghost-free, whole blocks (segmentation input)
    std::vector<uint8_t> working;           // normalised
    std::vector<uint8_t> wavelength_input;  // rows / g x cols / g, un-normalised
    std::vector<uint8_t> mask, orientation, reliability, block_wavelength, frequency, direction;
    std::vector<uint8_t> pixel_orientation, pixel_quality, pixel_wavelength, enhancement_input;
    std::vector<int8_t> enhanced;
    uint8_t quality = 0;
};

enum class Stage { segmentation, orientation, quality, smoothing, wavelength, gabor };
constexpr int kStages = 6;

// Told where each stage begins and ends (for timing, or for the allocations a stage makes).
class StageObserver {
public:
    virtual ~StageObserver() = default;
    virtual void begin(Stage) {}
    virtual void end(Stage) {}
};

// A dev print as the mode expects it: the half-resolution mode takes a 250 dpi capture, here
// the print halved. False when the print is not available.
bool load_print(const std::string &database, int finger, int impression, ExtractMode mode, GreyImage &out);

// The inputs of the front end's Gabor filter, for the reference filters.
GaborFields gabor_fields(const FrontEnd &f);

// Runs every stage up to the Gabor filter; the result is the first failing stage's, else 0.
// In the half-resolution mode the pixels must already be at half resolution.
int32_t run_front_end(const uint8_t *pixels, uint32_t rows, uint32_t cols, ExtractMode mode, FrontEnd &out,
                      StageObserver *observer = nullptr);

}  // namespace halvo::test

#endif
