#include "core/serial_blas.hpp"

// Declared by OpenBLAS's own cblas.h, which is not always the one found.
extern "C" {
void openblas_set_num_threads(int num_threads);
int openblas_get_num_threads(void);
}

namespace kestrix {

SerialBlas::SerialBlas(bool active) : saved(active ? openblas_get_num_threads() : 1) {
    if (saved > 1) openblas_set_num_threads(1);
}

SerialBlas::~SerialBlas() {
    if (saved > 1) openblas_set_num_threads(saved);
}

}  // namespace kestrix
