#ifndef HALVO_IMAGE_DETAIL_ISA_H
#define HALVO_IMAGE_DETAIL_ISA_H

// Instruction-set choice of the hot kernels. A kernel with an AVX2 form is compiled twice from
// one source (the second time in a *_avx2.cpp file built with -mavx2) and picks its form at run
// time, so that a default build runs on any x86-64 and still uses AVX2 where the CPU has it. The
// forms do the same integer operations in the same order: their results are identical.

#if defined(__x86_64__) || defined(__amd64__)
#define HALVO_AVX2_FORMS 1
#else
#define HALVO_AVX2_FORMS 0
#endif

namespace halvo::detail {

// Bytes in one vector register of the form being compiled: 32 in the AVX2 forms, 16 in the
// baseline (a namespace-scope constant, so each file has its own).
#if defined(__AVX2__)
constexpr int kVectorBytes = 32;
#else
constexpr int kVectorBytes = 16;
#endif

// Whether the AVX2 forms run: the CPU (and the OS) support AVX2, checked once, and they have not
// been switched off.
bool use_avx2();

// For tests: false makes every kernel take its baseline (SSE2) form, true lets the CPU decide
// again. Returns whether the AVX2 forms run from now on.
bool allow_avx2(bool allowed);

}  // namespace halvo::detail

#endif
