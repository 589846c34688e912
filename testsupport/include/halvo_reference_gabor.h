#ifndef HALVO_REFERENCE_GABOR_H
#define HALVO_REFERENCE_GABOR_H

// Straightforward forms of the Gabor filters, written from their definition tile by tile and
// class by class with the public 2-D transforms and a plain decoder of the banks. Tests and the
// benchmark check the library's filters against them bit for bit; they also count the samples
// whose filtered value does not fit 8 bits (the library keeps only the low 8 bits).

#include <cstdint>
#include <vector>

namespace halvo::test {

struct GaborFields {
    const uint8_t *image;
    uint32_t rows, cols;
    const uint8_t *wavelength;
    const uint8_t *orientation;
    const uint8_t *mask;
    const uint8_t *quality;  // ignored by the 16-point filter
    uint32_t block_rows, block_cols, block_size;
};

struct GaborReference {
    std::vector<int8_t> out;
    long filtered = 0;  // samples written from an inverse transform
    long wrapped = 0;   // of those, values outside -128..127 before the low 8 bits were kept
    int32_t peak = 0;   // largest |value| among them
};

// Half-spectrum gains of one bank entry (N rows x N/2 + 1 columns), decoded run by run.
std::vector<int32_t> decode_gabor_entry(const uint8_t *entry, int n);

GaborReference ref_gabor_32(const GaborFields &f);
GaborReference ref_gabor_16(const GaborFields &f, uint32_t step);

}  // namespace halvo::test

#endif
