#pragma once
// Progress lines of long fits (iterations, trees built) for one listener, the
// Python layer's verbose option. Lines reach the listener only on the thread
// that installed it, so workers of a parallel loop never call into it and a
// listener that is not thread-safe stays safe.

#include <functional>
#include <string>

namespace kestrix {

using ProgressListener = std::function<void(const std::string& line)>;

// Installs the listener for the calling thread; an empty one removes it.
void set_progress_listener(ProgressListener listener);

// True when a listener is installed and this is its thread: format a line
// only then.
bool progress_wanted();

// Hands the line to the listener when progress_wanted().
void report_progress(const std::string& line);

// "Iteration <i>: <quantity> <value>, <measure> <size>", formatted only when
// wanted (e.g. "Iteration 3: objective 123.4567, gradient 0.00123").
void report_iteration(int iteration, const char* quantity, double value, const char* measure,
                      double size);

}  // namespace kestrix
