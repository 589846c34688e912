/*
 * Runs a test body under each permitted kernel form, "sse2" and then "avx2", and returns how many
 * runs were made.
 */
#include "halvo_kernel_forms.h"

#include "../enclave/algorithm/image/detail/isa.h"

namespace halvo::test {

int for_each_kernel_form(const std::function<void(const char *form)> &body) {
    // Its destructor allows AVX2 again even when body throws.
    struct Restore {
        ~Restore() { halvo::detail::allow_avx2(true); }
    } restore;
    halvo::detail::allow_avx2(false);
    body("sse2");
    if (!halvo::detail::allow_avx2(true)) return 1;
    body("avx2");
    return 2;
}

}  // namespace halvo::test
