#pragma once
// OpenBLAS held to one thread for a scope: parallel row chunks each make their
// own BLAS calls, and OpenBLAS threads inside them would only compete with the
// chunks for the cores. Thread counts do not change OpenBLAS's results.

#include <cblas.h>

namespace kestrix {

class SerialBlas {
public:
    explicit SerialBlas(bool active = true) : saved(active ? openblas_get_num_threads() : 1) {
        if (saved > 1) openblas_set_num_threads(1);
    }
    ~SerialBlas() {
        if (saved > 1) openblas_set_num_threads(saved);
    }
    SerialBlas(const SerialBlas&) = delete;
    SerialBlas& operator=(const SerialBlas&) = delete;

private:
    int saved;
};

}  // namespace kestrix
