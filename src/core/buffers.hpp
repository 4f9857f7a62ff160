#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include <sys/mman.h>

namespace kestrix {

// Large work buffers are touched for the first time right after they are
// allocated, and on a buffer of many megabytes the page faults of that first
// touch cost as much as the copy itself. Asking for transparent huge pages
// before the touch cuts them by a factor of 512. Only a hint: where the kernel
// does not support it, nothing changes.
inline void advise_huge_pages(const void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr size_t kWorthIt = size_t{4} << 20;
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    if (bytes < kWorthIt) return;
    const uintptr_t start = reinterpret_cast<uintptr_t>(data);
    const uintptr_t begin = (start + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (start + bytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// Room for count values in v before anything is written into it, advised as
// above; v's contents are unchanged.
template <class T>
void reserve_untouched(std::vector<T>& v, size_t count) {
    if (count <= v.capacity()) return;
    v.reserve(count);
    advise_huge_pages(v.data(), count * sizeof(T));
}

// A copy of v whose pages are advised as above before the copy touches them.
template <class T>
std::vector<T> advised_copy(const std::vector<T>& v) {
    std::vector<T> out;
    reserve_untouched(out, v.size());
    out.assign(v.begin(), v.end());
    return out;
}

// count values left unwritten: each page is first touched where its values
// are first written (by the thread that writes them), or never if they are
// never used.
template <class T>
std::unique_ptr<T[]> untouched_array(size_t count) {
    std::unique_ptr<T[]> p(new T[count]);
    advise_huge_pages(p.get(), count * sizeof(T));
    return p;
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// count zeros. calloc knows that fresh pages from the kernel are already zero
// and does not write them, so only the pages that get other values are ever
// touched.
template <class T>
std::unique_ptr<T[], FreeDeleter> zeroed_array(size_t count) {
    void* p = std::calloc(count > 0 ? count : 1, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    advise_huge_pages(p, count * sizeof(T));
    return std::unique_ptr<T[], FreeDeleter>(static_cast<T*>(p));
}

}  // namespace kestrix
