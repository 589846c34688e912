// The AVX2 form of the ridge-wavelength block loops (this file is built with -mavx2; see
// ../image/detail/isa.h).

#include "../image/detail/isa.h"

#if HALVO_AVX2_FORMS
#include "detail/wavelength_blocks.h"

const halvo::detail::WavelengthKernels halvo::detail::kWavelengthAvx2 = kWavelengthKernels;
#endif
