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

// Called by a thread that has just joined a parallel loop started on the
// CPU `caller_cpu` (from sched_getcpu): when it runs on that same CPU it
// asks the kernel once for another CPU of its affinity mask, which is then
// left as it was. Some schedulers wake a sleeping worker on the waking
// thread's busy CPU rather than on an idle one, and the two then share one
// core for milliseconds. Nothing else changes; a no-op off Linux.
void leave_cpu(int caller_cpu);

// The CPU the calling thread runs on, or -1 where that is not known.
int current_cpu();

}  // namespace kestrix
