#ifndef HALVO_CORE_TESTS_MINUTIAE_FIXTURES_H
#define HALVO_CORE_TESTS_MINUTIAE_FIXTURES_H

// The minutiae set that the finger minutiae record tests write in every format.

#include "minutiae.h"

namespace halvo::test {

// Two minutiae: a ridge ending and a bifurcation at the largest 14-bit column.
inline minutiae_set small_set() {
    minutiae_set s{};
    s.minutiae[0].x = 0x0123;
    s.minutiae[0].y = 0x0045;
    s.minutiae[0].angle = 200;
    s.minutiae[0].type = 1;
    s.minutiae[0].quality = 60;
    s.minutiae[1].x = 16383;
    s.minutiae[1].y = 0x0100;
    s.minutiae[1].angle = 7;
    s.minutiae[1].type = 2;
    s.minutiae[1].quality = 100;
    s.count = 2;
    s.rows = 400;
    s.cols = 300;
    s.resolution = 197;
    s.product_id = 0x000B0120;
    s.finger_position = 3;
    s.impression_type = 29;
    s.image_quality = 77;
    return s;
}

}  // namespace halvo::test

#endif
