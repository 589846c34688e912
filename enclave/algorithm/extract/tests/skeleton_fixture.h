#ifndef HALVO_SKELETON_FIXTURE_H
#define HALVO_SKELETON_FIXTURE_H

// Hand-drawn skeletons for the minutiae tests: one byte per pixel, 0 skeleton, 1 background,
// with a background frame as the binarised planes have.

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace halvo::test {

struct Skeleton {
    int rows, cols;
    std::vector<uint8_t> px;

    Skeleton(int r, int c) : rows(r), cols(c), px(size_t(r) * c, 1) {}

    uint8_t &at(int r, int c) { return px[size_t(r) * cols + c]; }
    uint8_t at(int r, int c) const { return px[size_t(r) * cols + c]; }
    bool on(int r, int c) const { return r >= 0 && r < rows && c >= 0 && c < cols && at(r, c) == 0; }

    // Straight run of n pixels from (r, c), stepping (dr, dc) each time; (r, c) is included.
    Skeleton &run(int r, int c, int dr, int dc, int n) {
        for (int i = 0; i < n; ++i) at(r + i * dr, c + i * dc) = 0;
        return *this;
    }

    // Pixels given as rows of text, '#' skeleton, top-left corner at (r, c).
    Skeleton &art(int r, int c, std::initializer_list<const char *> lines) {
        for (const char *line : lines) {
            for (int k = 0; line[k]; ++k)
                if (line[k] == '#') at(r, c + k) = 0;
            ++r;
        }
        return *this;
    }

    // Number of skeleton neighbours of every skeleton pixel (0 elsewhere), as the detector
    // leaves it on a skeleton without junctions.
    std::vector<uint8_t> neighbour_counts() const {
        std::vector<uint8_t> n(px.size(), 0);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                if (!on(r, c)) continue;
                int k = 0;
                for (int dr = -1; dr <= 1; ++dr)
                    for (int dc = -1; dc <= 1; ++dc) k += (dr || dc) && on(r + dr, c + dc);
                n[size_t(r) * cols + c] = uint8_t(k);
            }
        return n;
    }
};

}  // namespace halvo::test

#endif
