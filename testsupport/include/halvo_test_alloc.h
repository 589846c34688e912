#ifndef HALVO_TEST_ALLOC_H
#define HALVO_TEST_ALLOC_H

#include <cstddef>
#include <functional>

namespace halvo::test {

// Installs a counting heap behind the library's allocation shim for its lifetime.
// It counts allocations, tracks the blocks still alive (leak counting) and can make the
// n-th allocation (1-based, counted from install or reset) fail, optionally with all
// later ones.
class AllocHook {
public:
    AllocHook();
    ~AllocHook();
    AllocHook(const AllocHook &) = delete;
    AllocHook &operator=(const AllocHook &) = delete;

    void fail_at(long n, bool and_after = false);  // 0: never fail
    void reset_counts();

    long allocations() const;  // attempts since install or reset
    long failures() const;     // attempts refused
    long live() const;         // blocks allocated through the hook and not yet freed
};

// Runs body once with the n-th allocation failing, for n = 1, 2, ... until a run in which no
// allocation was refused; after each run the number of live blocks must be what it was
// before (no leak). body receives whether a failure was injected in this run, which it
// learns only after the fact, so it checks the result against hook.failures().
void for_each_allocation_failure(const std::function<void(AllocHook &hook)> &body, long limit = 100000);

}  // namespace halvo::test

#endif
