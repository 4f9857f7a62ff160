#include "core/threads.hpp"

#include <memory>
#include <mutex>

#include <tbb/global_control.h>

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

int get_num_threads() {
    return static_cast<int>(
        tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
}

}  // namespace kestrix
