// Heap allocations of a benchmark process, counted in g_allocs: through the
// sanitizer's malloc hook under ASan, otherwise by interposing the C
// allocation functions. Include it in one file of a benchmark binary only.
#pragma once

#include <atomic>
#include <cstddef>

namespace {

std::atomic<long> g_allocs{0};

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
namespace {
void count_malloc(const volatile void*, size_t) { ++g_allocs; }
void ignore_free(const volatile void*) {}
const int g_hooks = __sanitizer_install_malloc_and_free_hooks(count_malloc, ignore_free);
}  // namespace
#else
// The C allocation functions of the process, counted.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n) {
    ++g_allocs;
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
    ++g_allocs;
    return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
    ++g_allocs;
    return __libc_realloc(p, n);
}
}
#endif
