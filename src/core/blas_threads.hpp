#pragma once

#include <cblas.h>

namespace kestrix {

// OpenBLAS's worker threads keep spinning for a while after each threaded
// call. When a oneTBB loop follows, they compete with its workers for the
// cores and the loop slows down by far more than the call gained. A call with
// little work to split (a small result over a long inner dimension) runs on
// the calling thread under this guard, which restores the thread count on
// exit. Thread counts do not change results: OpenBLAS splits the result, not
// the inner sums.
class SingleThreadedBlas {
public:
    SingleThreadedBlas() : saved(openblas_get_num_threads()) {
        if (saved > 1) openblas_set_num_threads(1);
    }
    ~SingleThreadedBlas() {
        if (saved > 1) openblas_set_num_threads(saved);
    }
    SingleThreadedBlas(const SingleThreadedBlas&) = delete;
    SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;

private:
    int saved;
};

}  // namespace kestrix
