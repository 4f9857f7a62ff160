#pragma once
// Fixed sample chunks for the reductions of the optional k-means paths: the
// chunk boundaries depend only on n, every chunk sums its own samples in
// index order and the chunk results are combined in chunk order, so a
// result has the same bits on one thread or many.

#include <algorithm>
#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

namespace kestrix::cluster {

struct Chunks {
    size_t n = 0, size = 1, count = 0;
    size_t begin(size_t c) const { return c * size; }
    size_t end(size_t c) const { return std::min(n, (c + 1) * size); }
};

// At most `most` chunks of at least `least` samples (one chunk when n <= least).
inline Chunks fixed_chunks(size_t n, size_t least = 256, size_t most = 64) {
    Chunks c;
    c.n = n;
    const size_t wanted = std::clamp<size_t>(n / std::max<size_t>(least, 1), 1, most);
    c.size = std::max<size_t>(1, (n + wanted - 1) / wanted);
    c.count = n == 0 ? 0 : (n + c.size - 1) / c.size;
    return c;
}

// Whether a loop of about `work` distance terms (samples x centroids x
// features) is worth handing to the worker threads: below it, waking them and
// waiting for the slowest costs more than the loop itself. The chunks stay the
// same either way, so the choice never changes a result.
inline bool worth_threads(size_t work) { return work >= (size_t{1} << 19); }

// fn(chunk, begin, end) for every chunk: on all cores, or in order on this thread.
template <class Fn>
void for_chunks(const Chunks& chunks, bool parallel, const Fn& fn) {
    if (!parallel) {
        for (size_t c = 0; c < chunks.count; ++c) fn(c, chunks.begin(c), chunks.end(c));
        return;
    }
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, chunks.count, 1),
        [&](const tbb::blocked_range<size_t>& r) {
            for (size_t c = r.begin(); c < r.end(); ++c) fn(c, chunks.begin(c), chunks.end(c));
        },
        tbb::simple_partitioner());
}

}  // namespace kestrix::cluster
