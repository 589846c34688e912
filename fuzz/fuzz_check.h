#ifndef HALVO_FUZZ_CHECK_H
#define HALVO_FUZZ_CHECK_H

// The property check of the fuzz targets: a failed property aborts, so the fuzzer keeps the
// input that broke it.

#include <stdlib.h>

inline void check(bool condition) {
    if (!condition) abort();
}

#endif
