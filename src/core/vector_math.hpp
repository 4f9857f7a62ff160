#pragma once
// Loops of exp, log and log1p vectorise through glibc's vector math library
// (libmvec) once GCC knows that the vector variants exist. glibc's own headers
// declare them only under -ffast-math, whose other licences (reassociation,
// no NaN or infinity) this library does not want, so the declarations are
// repeated here. The vector variants are accurate to a few ulp. Whether an
// element takes a vector or the scalar variant depends only on its position
// in its loop, so results repeat from run to run.
//
// Include this instead of <cmath> where a loop should vectorise, and keep the
// call alone in a simple loop over contiguous values.

#include <cmath>

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__GLIBC__) && \
    !defined(__FAST_MATH__)
extern "C" {
__attribute__((__simd__("notinbranch"))) double exp(double) noexcept;
__attribute__((__simd__("notinbranch"))) double log(double) noexcept;
__attribute__((__simd__("notinbranch"))) double log1p(double) noexcept;
}
#endif
