// The AVX2 form of the 2-D transforms (this file is built with -mavx2; see detail/isa.h).

#include "../detail/isa.h"

#if HALVO_AVX2_FORMS
#include "detail/fft_impl.h"

const halvo::detail::FftKernels halvo::detail::kFftAvx2 = kKernels;
#endif
