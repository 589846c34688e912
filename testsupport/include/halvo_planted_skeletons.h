#ifndef HALVO_PLANTED_SKELETONS_H
#define HALVO_PLANTED_SKELETONS_H

// A thinned synthetic print for the minutiae stages: 300 x 300, ridge period 9 px, gently
// curved flow inside an elliptic finger area, minutiae planted as phase spirals. Ridge and
// valley planes are thresholded from the ridge phase and thinned, with the pixel images that
// detection reads. The true minutiae positions are known; their types and angles are not
// fixed by construction.

#include <cstdint>
#include <vector>

namespace halvo::test {

struct PlantedSpiral {
    double y, x;
    int polarity;  // +1 or -1 turn of ridge phase around it
};

struct PlantedSkeletons {
    int rows = 0, cols = 0;
    std::vector<PlantedSpiral> planted;
    // 0 skeleton, 1 background; one-pixel background frame.
    std::vector<uint8_t> ridge, valley;
    // Across-ridge direction as a line (64..191, rows downwards), from the phase gradient.
    std::vector<uint8_t> orientation;
    // 80 inside, falling to 20 at the finger's edge and in the 5 px band beyond; 0 outside.
    std::vector<uint8_t> quality;
    std::vector<uint8_t> wavelength;  // 9 everywhere
    bool thinned = false;             // false when thinning failed
};

// Ridges fade out at the edge of the finger area while the light background goes on: the 5 px
// band beyond it is valley, so the valley skeleton forks around every ridge end there (the
// false endings that the edge clean-up removes).
PlantedSkeletons planted_skeletons();

// About the distance of (y, x) inside the finger area's edge (negative outside).
double planted_depth(double y, double x);

}  // namespace halvo::test

#endif
