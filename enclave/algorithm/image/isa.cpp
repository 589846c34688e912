#include "detail/isa.h"

#include <atomic>

namespace {

bool cpu_has_avx2() {
#if HALVO_AVX2_FORMS
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

// -1 until the CPU has been asked, then 0 (baseline forms) or 1 (AVX2 forms).
std::atomic<int> g_avx2{-1};

}  // namespace

bool halvo::detail::use_avx2() {
    int v = g_avx2.load(std::memory_order_relaxed);
    if (v < 0) {
        v = cpu_has_avx2() ? 1 : 0;
        g_avx2.store(v, std::memory_order_relaxed);
    }
    return v != 0;
}

bool halvo::detail::allow_avx2(bool allowed) {
    const int v = allowed && cpu_has_avx2() ? 1 : 0;
    g_avx2.store(v, std::memory_order_relaxed);
    return v != 0;
}
