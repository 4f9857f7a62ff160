#include "core/threads.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#if defined(__linux__)
#include <sched.h>
#endif

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

// Declared by OpenBLAS's own cblas.h, which is not always the one found.
extern "C" {
void openblas_set_num_threads(int num_threads);
int openblas_get_num_threads(void);
}

namespace kestrix {

namespace {

std::mutex bound_mutex;
std::unique_ptr<tbb::global_control> tbb_bound;
int blas_threads_at_start = 0;  // 0: OpenBLAS not bounded by us yet

}  // namespace

void set_num_threads(int n, bool blas) {
    std::lock_guard<std::mutex> lock(bound_mutex);
    tbb_bound.reset();
    if (n >= 1)
        tbb_bound = std::make_unique<tbb::global_control>(
            tbb::global_control::max_allowed_parallelism, static_cast<size_t>(n));
    if (!blas) return;
    if (n >= 1) {
        if (blas_threads_at_start == 0) blas_threads_at_start = openblas_get_num_threads();
        openblas_set_num_threads(n);
    } else if (blas_threads_at_start > 0) {
        openblas_set_num_threads(blas_threads_at_start);
        blas_threads_at_start = 0;
    }
}

void run_with_threads(int n, const std::function<void()>& work) {
    if (n <= 0) {
        work();
        return;
    }
    tbb::task_arena arena(n);
    const int blas_threads = openblas_get_num_threads();
    const bool lower_blas = n < blas_threads;
    if (lower_blas) openblas_set_num_threads(n);
    try {
        arena.execute(work);
    } catch (...) {
        if (lower_blas) openblas_set_num_threads(blas_threads);
        throw;
    }
    if (lower_blas) openblas_set_num_threads(blas_threads);
}

int get_num_threads() {
    // Inside run_with_threads the arena's size is the tighter bound.
    const auto bound =
        tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    return static_cast<int>(
        std::min<size_t>(bound, static_cast<size_t>(tbb::this_task_arena::max_concurrency())));
}

int current_cpu() {
#if defined(__linux__)
    return sched_getcpu();
#else
    return -1;
#endif
}

void leave_cpu(int caller_cpu) {
#if defined(__linux__)
    if (caller_cpu < 0 || sched_getcpu() != caller_cpu) return;
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return;
    if (CPU_COUNT(&mask) < 2 || !CPU_ISSET(caller_cpu, &mask)) return;
    cpu_set_t others = mask;
    CPU_CLR(caller_cpu, &others);
    // The first call moves the thread; the second restores the mask and
    // leaves the thread where it now runs.
    if (sched_setaffinity(0, sizeof others, &others) == 0) sched_setaffinity(0, sizeof mask, &mask);
#else
    (void)caller_cpu;
#endif
}

}  // namespace kestrix
