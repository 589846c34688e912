/*
 * Puts a heap behind the library's allocator that tracks live blocks, counts requests and refuses
 * chosen ones, and uses it to run a test body once per allocation that can fail. Constructing an
 * AllocHook installs the hook functions, which all work on one process-wide State under its mutex;
 * destroying it puts the default allocator back. Because that state is shared, AllocHook objects
 * are not independent of each other, and only one should exist at a time.
 */
#include "halvo_test_alloc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "lib_memory.h"

namespace halvo::test {
namespace {

struct State {
    std::mutex mutex;
    // Not cleared when a new AllocHook is made, so live() can include blocks from before; compare
    // it with an earlier reading rather than with 0.
    std::unordered_set<void *> blocks;
    long allocations = 0;
    long failures = 0;
    // Number of the request to refuse, counted from 1; 0 refuses none.
    long fail_n = 0;
    bool fail_after = false;
    bool installed = false;
};

State &state() {
    static State s;
    return s;
}

// Decides whether the next allocation is refused.
bool refuse() {
    // The caller must already hold the mutex, which is not recursive, so locking it here would
    // deadlock.
    State &s = state();
    long n = ++s.allocations;
    // With fail_n 3, only request 3 is refused; with fail_after set, 3, 4, 5 and so on are.
    bool no = s.fail_n != 0 && (n == s.fail_n || (s.fail_after && n > s.fail_n));
    if (no) s.failures++;
    return no;
}

void *hook_malloc(size_t size) {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (refuse()) return nullptr;
    // Zero bytes become one, so that a null result means failure and nothing else.
    void *p = std::malloc(size ? size : 1);
    if (p) state().blocks.insert(p);
    return p;
}

void *hook_calloc(size_t count, size_t size) {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (refuse()) return nullptr;
    void *p = std::calloc(count ? count : 1, size ? size : 1);
    if (p) state().blocks.insert(p);
    return p;
}

void *hook_realloc(void *old, size_t size) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // A refusal leaves the old block allocated and tracked, as a failing realloc does.
    if (refuse()) return nullptr;
    void *p = std::realloc(old, size ? size : 1);
    if (p) {
        // Erase comes first because realloc may return the same address; the other way round would
        // drop the block from the set.
        state().blocks.erase(old);
        state().blocks.insert(p);
    }
    return p;
}

void hook_free(void *p) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().blocks.erase(p);
    std::free(p);
}

const lib_allocator hook_heap = {hook_malloc, hook_calloc, hook_realloc, hook_free};

}  // namespace

AllocHook::AllocHook() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.allocations = s.failures = s.fail_n = 0;
    s.fail_after = false;
    s.installed = true;
    lib_set_allocator(&hook_heap);
}

AllocHook::~AllocHook() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fail_n = 0;
    s.installed = false;
    // Blocks still alive were made by the hook's heap, which is the C heap underneath, so
    // releasing them later through the restored shim is still sound.
    lib_set_allocator(nullptr);
}

// n is matched against requests since the last reset, so call reset_counts first to count from
// here.
void AllocHook::fail_at(long n, bool and_after) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().fail_n = n;
    state().fail_after = and_after;
}

void AllocHook::reset_counts() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().allocations = state().failures = 0;
}

long AllocHook::allocations() const {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().allocations;
}
long AllocHook::failures() const {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().failures;
}
long AllocHook::live() const {
    std::lock_guard<std::mutex> lock(state().mutex);
    return long(state().blocks.size());
}

void for_each_allocation_failure(const std::function<void(AllocHook &hook)> &body, long limit) {
    AllocHook hook;
    for (long n = 1; n <= limit; ++n) {
        // Read anew for each run, so a leak is reported for the run that made it and not again for
        // later ones.
        const long before = hook.live();
        hook.reset_counts();
        hook.fail_at(n);
        body(hook);
        const bool refused = hook.failures() > 0;
        hook.fail_at(0);
        EXPECT_EQ(hook.live(), before) << "leak when allocation " << n << " failed";
        // No refusal means the body made fewer than n requests, so every one has had its turn. A
        // body with 3 requests runs 4 times, the last one undisturbed, so limit must be above the
        // number of requests.
        if (!refused) return;
        if (::testing::Test::HasFatalFailure()) return;
    }
    ADD_FAILURE() << "allocation failure sweep did not finish within " << limit << " runs";
}

}  // namespace halvo::test
