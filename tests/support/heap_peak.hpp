#pragma once
// The most heap a piece of code holds at once beyond what was held when it
// began, counted by the sanitizer's allocation hooks: a figure that depends
// neither on timing nor on what the allocator keeps back from the system.
// Without AddressSanitizer nothing is counted and `counting()` is false.
#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
// The allocator interface of the sanitizer runtime (its header is not
// installed with the compiler here).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace tq::test {

class HeapPeak {
  public:
    static bool counting() {
#if defined(__SANITIZE_ADDRESS__)
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
        return installed;
#else
        return false;
#endif
    }

    // Counts from zero from here on.
    HeapPeak() {
        (void)counting();
        now_ = 0;
        peak_ = 0;
    }
    // The highest net allocation since construction, in bytes.
    int64_t peak() const { return peak_.load(); }
    // The net allocation now: what was allocated since and is still held.
    int64_t now() const { return now_.load(); }

  private:
#if defined(__SANITIZE_ADDRESS__)
    static void on_malloc(const volatile void*, size_t size) {
        const int64_t now = now_.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
        int64_t peak = peak_.load();
        while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
        }
    }
    static void on_free(const volatile void* p) {
        now_.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)));
    }
#endif
    static inline std::atomic<int64_t> now_{0};
    static inline std::atomic<int64_t> peak_{0};
};

}  // namespace tq::test
