#pragma once
// OpenBLAS held to one thread for a scope: parallel row chunks each make their
// own BLAS calls, and OpenBLAS threads inside them would only compete with the
// chunks for the cores. Thread counts do not change OpenBLAS's results.

namespace kestrix {

class SerialBlas {
public:
    explicit SerialBlas(bool active = true);
    ~SerialBlas();
    SerialBlas(const SerialBlas&) = delete;
    SerialBlas& operator=(const SerialBlas&) = delete;

private:
    int saved;
};

}  // namespace kestrix
