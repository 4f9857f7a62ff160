#pragma once
// One bound on the library's threads: oneTBB's parallel loops and OpenBLAS.
// Without a bound both use every core.

#include <functional>

namespace kestrix {

// n >= 1: at most n threads for oneTBB and OpenBLAS from now on; n <= 0: the
// bound is lifted (every core again, OpenBLAS back to its start-up count).
// blas = false leaves OpenBLAS as it is.
void set_num_threads(int n, bool blas = true);

// Runs work with at most n threads (n >= 1) in the oneTBB loops it starts (a
// task arena of n slots, joined by the calling thread) and in OpenBLAS,
// whose count is restored afterwards; n <= 0 runs it under the process-wide
// bound. The library's parallel loops reduce in a fixed order, so results do
// not depend on n.
void run_with_threads(int n, const std::function<void()>& work);

// The current oneTBB bound: n after set_num_threads(n) or inside
// run_with_threads(n, ...), else the core count.
int get_num_threads();

}  // namespace kestrix
