/*
 * Keeps one process-wide listener together with the id of the thread that installed it; reports
 * from other threads are dropped before the listener is touched.
 */
#include "core/progress.hpp"

#include <atomic>
#include <cstdio>
#include <thread>

namespace kestrix {

namespace {

ProgressListener listener;                 // read and written on its owner thread only
std::atomic<std::thread::id> owner{};      // default id: no listener

}  // namespace

void set_progress_listener(ProgressListener new_listener) {
    // No running thread has the default id, so progress_wanted is false everywhere while the
    // listener is swapped, and it stays false when the new one is empty.
    owner.store(std::thread::id{});
    listener = std::move(new_listener);
    if (listener) owner.store(std::this_thread::get_id());
}

bool progress_wanted() {
    return owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void report_progress(const std::string& line) {
    if (progress_wanted()) listener(line);
}

void report_iteration(int iteration, const char* quantity, double value, const char* measure,
                      double size) {
    if (!progress_wanted()) return;
    char line[160];
    std::snprintf(line, sizeof line, "Iteration %d: %s %.10g, %s %.4g", iteration, quantity,
                  value, measure, size);
    listener(line);
}

}  // namespace kestrix
