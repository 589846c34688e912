#ifndef HALVO_KERNEL_FORMS_H
#define HALVO_KERNEL_FORMS_H

// The instruction-set forms of the hot kernels: the baseline (SSE2) form every x86-64 runs, and
// the AVX2 form the library picks at run time where the CPU has it. Tests run a comparison once
// per form, so that the form a CPU does not pick by default stays checked.

#include <functional>

namespace halvo::test {

// Calls body(name) with the baseline forms switched on, then with the AVX2 forms when this CPU
// runs them ("sse2", "avx2"); afterwards the CPU decides again. Returns the number of forms run.
int for_each_kernel_form(const std::function<void(const char *form)> &body);

}  // namespace halvo::test

#endif
