#pragma once
// One bound on the library's threads: oneTBB's parallel loops and OpenBLAS.
// Without a bound both use every core.

namespace kestrix {

// n >= 1: at most n threads for oneTBB and OpenBLAS from now on; n <= 0: the
// bound is lifted (every core again, OpenBLAS back to its start-up count).
// blas = false leaves OpenBLAS as it is.
void set_num_threads(int n, bool blas = true);

// The current oneTBB bound: n after set_num_threads(n), else the core count.
int get_num_threads();

}  // namespace kestrix
