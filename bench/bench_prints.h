// Benchmarks on real prints skip, rather than fail, when the FVC folder or the print they need
// is absent: tools/run-tests counts every benchmark error as a failure except this one.
#pragma once

#include <benchmark/benchmark.h>

namespace halvo::bench {

inline constexpr const char *kPrintsAbsent = "skipped: FVC prints absent";

inline void skip_without_prints(benchmark::State &state) { state.SkipWithError(kPrintsAbsent); }

}  // namespace halvo::bench
