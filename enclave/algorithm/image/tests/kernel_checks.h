#ifndef HALVO_IMAGE_TESTS_KERNEL_CHECKS_H
#define HALVO_IMAGE_TESTS_KERNEL_CHECKS_H

// Checks every window kernel's test makes: the output may be the input, and a refused
// allocation leaves the output alone. run is the kernel with its other arguments bound.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bal_image.h"
#include "halvo_test_alloc.h"

namespace halvo::test {

// A window kernel's plain form: input, rows, columns, output.
template <class P>
using WindowKernel = int32_t (*)(const P *, uint32_t, uint32_t, P *);

// run(in, out) out of place gives expected, and in place (out over in) the same.
template <class P, class Run>
void expect_in_and_out_of_place(const std::vector<P> &in, const std::vector<P> &expected, Run run) {
    std::vector<P> out(in.size());
    ASSERT_EQ(run(in.data(), out.data()), BAL_OK);
    EXPECT_EQ(out, expected);
    std::vector<P> same = in;
    ASSERT_EQ(run(same.data(), same.data()), BAL_OK);
    EXPECT_EQ(same, out);
}

// run(out) on n pixels of fill, with each allocation failing in turn: BAL_NO_MEMORY and the
// output untouched while one fails, BAL_OK once none does; nothing leaks.
template <class P, class Run>
void expect_no_memory_leaves_output(size_t n, P fill, Run run) {
    for_each_allocation_failure([&](AllocHook &hook) {
        std::vector<P> out(n, fill);
        const int32_t rc = run(out.data());
        EXPECT_EQ(rc, hook.failures() ? BAL_NO_MEMORY : BAL_OK);
        if (rc) {
            EXPECT_EQ(out, std::vector<P>(n, fill));
        }
    });
}

}  // namespace halvo::test

#endif
