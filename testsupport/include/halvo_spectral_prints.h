#ifndef HALVO_SPECTRAL_PRINTS_H
#define HALVO_SPECTRAL_PRINTS_H

// Spectral matcher records from real prints, through the library's spectral extractor, for
// tests and benchmarks.

#include <cstdint>
#include <vector>

#include "halvo_test_data.h"

namespace halvo::test {

// A square crop of a print seen under a known rotation and shift: crop pixel x shows the print
// at R(-rotation)(x - m) - shift + centre, m the crop's middle. A print point at pixel p of the
// plain view (no rotation, no shift) therefore lies at R(rotation) p + (m - R m + R shift) in
// this one: the alignment of the plain view's crop onto this view's.
struct PrintView {
    double centre_x = 0, centre_y = 0;  // crop centre in the print, pixels
    int size = 160;                     // crop side, pixels
    double rotation = 0;                // radians from +x toward +y
    double shift_x = 0, shift_y = 0;    // pixels, applied before the rotation
};

// Bilinear resampling of the view; outside the print the background is white (255).
std::vector<uint8_t> print_view(const GreyImage &print, const PrintView &view);

// The record of a view, extracted at the given resolution; empty when extraction fails.
std::vector<uint8_t> print_record(const GreyImage &print, uint16_t dpi, const PrintView &view);

// The alignment that pb_spectral_match should report for the plain view's record (A) onto this
// view's record (B): turn in radians, dx, dy at 500 dpi. Both records are taken to hold the
// extractor's whole grid of a 160 x 160 view (13 x 13 cells of 6 pixels at 250 dpi, one pixel in
// from the edge).
struct ViewAlignment {
    double rotation, dx, dy;
};
ViewAlignment view_alignment(const PrintView &view, uint16_t dpi);

// Whether a reported alignment (byte turn, dx, dy at 500 dpi) is within 2 byte units of the
// turn and puts the middle of A's grid within half a cell (6 pixels at 500 dpi) of the truth.
bool alignment_recovered(uint8_t rotation, int32_t dx, int32_t dy, const ViewAlignment &truth);

// The print's centre: the middle of the bounding box of its dark blocks (16 x 16 blocks whose
// mean is below the image's), the image's middle when there is none.
void print_centre(const GreyImage &print, double *x, double *y);

}  // namespace halvo::test

#endif
