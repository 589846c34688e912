#ifndef HALVO_SYNTHETIC_H
#define HALVO_SYNTHETIC_H

// Synthetic ridge images for tests and benchmarks, where the true orientation, wavelength and
// minutiae are known by construction.
//
// Geometry: x runs along the columns (left to right), y down the rows. A ridge direction is
// the angle theta in radians from the +x axis toward +y (so theta = pi/2 is a vertical ridge
// running down the columns); it is defined modulo pi.

#include <cstdint>
#include <vector>

namespace halvo::test {

struct WaveParams {
    double theta = 0;        // ridge direction, radians (modulo pi)
    double wavelength = 9;   // ridge period across the ridges, pixels
    double mean = 128;       // grey level of the mid-line
    double amplitude = 100;  // half the ridge-to-valley contrast
    double noise_sigma = 0;  // standard deviation of added Gaussian noise, grey levels
    double phase = 0;        // radians
    uint32_t seed = 1;       // noise generator seed
};

// rows x cols plane wave: mean - amplitude * cos(2 pi d / wavelength + phase) + noise, where d
// is the signed distance across the ridges; ridges (d = 0 mod wavelength) are dark. Values are
// rounded to the nearest integer and clamped to 0..255.
std::vector<uint8_t> plane_wave(int rows, int cols, const WaveParams &p);

// rows x cols of independent uniform noise in lo..hi.
std::vector<uint8_t> uniform_noise(int rows, int cols, uint32_t seed, int lo = 0, int hi = 255);

// ---------------------------------------------------------------------------------------------
// Synthetic prints.
//
// The image is mean - contrast * cos(phi) inside a soft elliptical finger mask over a plain
// background, plus Gaussian noise; ridges (phi = 0 mod 2 pi) are dark. The ridge phase phi is
// the flow's phase plus one phase spiral per planted minutia.
//
// Flow shapes (the frame: u along the far-field ridge direction `orientation`, v across it):
// - Parallel: straight ridges.
// - Arch: ridges bulging by arch_height pixels toward -v over a Gaussian of width arch_width
//   along u, centred on the flow centre.
// - Loop: a core at the flow centre and a delta at core + delta_u * u + delta_v * v. The wanted
//   line field is the zero-pole model (tangent = orientation + arg(z - core) / 2
//   - arg(z - delta) / 2), a hairpin of even spacing near the core and r sin(3 beta / 2) near
//   the delta; least squares turn it into a phase. That phase is sign-ambiguous: it is
//   reflected across a cut from the core (along the loop's opening) and one from the delta
//   (along its arm away from the core), and both points sit on a ridge or valley centre, so
//   the image is smooth across the cuts. The spacing is not even: ridges crowd toward the core
//   and spread around the delta (the truth's wavelength says by how much). The phase is solved
//   on a grid of 4 pixels with the core and the delta on nodes (the delta moved by up to 3
//   pixels to get there), so the truth orientation is coarse within a grid step of them and
//   may show a spurious core-delta pair there; smoothing it (orientation_image) removes it.
//   The core is a
//   ridge or valley that ends inside a recurving one; the delta is a three-way junction of
//   ridges or of valleys, which an extractor may report as a minutia.
// - Whorl: concentric circles around the flow centre (no delta).
//
// Planted minutiae. A spiral of polarity p (+1 or -1) adds p * arg(z - P) to the phase: on
// the side of P that the spiral opens toward, one ridge and one valley more cross the flow.
// With n the unit normal of the local flow (the phase gradient) in (x, y) coordinates, the
// extra ridge lies in the direction u = p * (n_y, -n_x) from P. The ridges' saddle lies
// wavelength / (2 pi) from P toward -u, and the local phase decides what is seen on dark
// ridges: a saddle on a ridge centre is a bifurcation whose two branches run toward u, a
// saddle on a valley centre is a ridge ending whose ridge runs from P toward u. The generator
// chooses p so that u points to the side of the wanted angle, and moves P along n (by about
// half a wavelength at most, a wavelength where the flow bends strongly) so that the saddle lands on a ridge (bifurcation) or valley (ending)
// centre. The truth reports the moved position. A faint spot of a quarter wavelength on the
// saddle, dark for a bifurcation and light for an ending, keeps that connectivity when the
// ridges are only a few pixels wide.
//
// Directions in the truth follow the minutiae record: byte angles (256 per turn) with the y
// axis pointing up (angle 64 points to decreasing rows). A minutia's direction is u: for a
// ridge ending from the tip along its ridge, for a bifurcation from the fork between its two
// branches, which is where both skeleton junction rules (average of the two closest legs)
// point.

enum class Flow { Parallel, Arch, Loop, Whorl };

struct PlantedMinutia {
    double y = 0, x = 0;  // wanted position (pixels)
    int type = 1;         // 1 ridge ending, 2 bifurcation
    int angle = 0;        // wanted direction, byte angle, y up; taken along the local flow
};

struct PrintParams {
    int rows = 300, cols = 300;
    double wavelength = 9;  // ridge period of the flow, pixels (the far field for a loop)
    Flow flow = Flow::Parallel;
    double centre_y = -1, centre_x = -1;  // flow centre; negative: the pixel rows / 2, cols / 2
    double orientation = 0;               // far-field ridge direction, radians (modulo pi)
    double arch_height = 40, arch_width = 70;
    double delta_u = 40, delta_v = 70;  // loop: delta offset from the core in the frame
    bool singular_on_ridge = false;     // loop: core and delta on ridge (true) or valley centres
    std::vector<PlantedMinutia> minutiae;
    double mean = 128, contrast = 90, noise_sigma = 0;
    // Finger mask: ellipse (radii <= 0: 0.45 rows and 0.40 cols), soft over edge_width pixels.
    bool mask = true;
    double mask_cy = -1, mask_cx = -1, mask_ry = 0, mask_rx = 0, edge_width = 8;
    double background = 235;
    uint32_t seed = 1;
};

struct MinutiaTruth {
    double y = 0, x = 0;  // spiral centre, pixels
    int type = 1;         // 1 ridge ending, 2 bifurcation (dark ridges)
    uint8_t angle = 0;    // byte angle, y up
    int polarity = 1;
};

struct SingularPoint {
    double y = 0, x = 0;
};

struct PrintTruth {
    std::vector<MinutiaTruth> minutiae;
    std::vector<SingularPoint> cores, deltas;
    std::vector<uint8_t> mask;       // 1 inside the finger (rows x cols)
    std::vector<float> mask_depth;   // pixels inside the mask edge (negative outside); a lower bound
    std::vector<float> orientation;  // ridge direction per pixel, radians in [0, pi)
    std::vector<float> wavelength;   // ridge period per pixel, pixels
    std::vector<float> phase;        // ridge phase per pixel, radians (sign-ambiguous for loops)
};

struct SyntheticPrint {
    int rows = 0, cols = 0;
    std::vector<uint8_t> pixels;
    PrintTruth truth;
};

// Deterministic: the same parameters give the same image and truth.
SyntheticPrint synthetic_print(const PrintParams &params);

// Up to count minutiae at random positions at least `depth` pixels inside the mask ellipse of
// params (or of the image), at least min_distance apart and away from the flow's core and
// delta, with random types and angles; deterministic for a seed.
std::vector<PlantedMinutia> scatter_minutiae(const PrintParams &params, int count, double min_distance, double depth,
                                             uint32_t seed);

// Direction across the ridges as the extractor's pixel orientation image holds it: a byte angle
// (256 per turn, y down) of the ridge normal, modulo 128, in 64..191.
uint8_t orientation_to_byte(double ridge_direction);
// The truth orientation in those units, optionally smoothed over a (2 radius + 1)^2 window as
// doubled angles (as block orientations are), which tames the pixels next to a singular point.
std::vector<uint8_t> orientation_image(const PrintTruth &truth, int rows, int cols, int radius = 0);

}  // namespace halvo::test

#endif
