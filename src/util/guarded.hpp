#pragma once
// A value with its own mutex; the only way to reach the value is a lock.
#include <mutex>
#include <utility>

namespace tq {

template <class T, class Mutex = std::mutex>
class Guarded {
public:
    class Locked {
    public:
        Locked(T& value, Mutex& m) : value_(&value), lock_(m) {}
        T& operator*() { return *value_; }
        T* operator->() { return value_; }
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }

    private:
        T* value_;
        std::unique_lock<Mutex> lock_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Locked lock() { return Locked(value_, mutex_); }

    // Runs f with the value under the lock and returns what f returns.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard<Mutex> g(mutex_);
        return std::forward<F>(f)(value_);
    }

private:
    Mutex mutex_;
    T value_{};
};

}  // namespace tq
