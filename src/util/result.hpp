/*
 * Defines the error handling shared by fallible calls, built on std::expected with a string as the
 * error. Functions return a value, ok() or fail(message), and the TRY macros pass a callee's error
 * up unchanged.
 */
#pragma once
// Fallible calls return Result<T>: the value or a user-facing message.
#include <expected>
#include <string>
#include <utility>

namespace tq {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

// The unexpected wrapper converts to a Result of any value type and keeps a message distinct from
// a value even in Result<std::string>.
inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

inline Status ok() { return {}; }

}  // namespace tq

// Unwraps a Result or returns its error from the enclosing function.
#define TQ_TRY_CONCAT_INNER(a, b) a##b
#define TQ_TRY_CONCAT(a, b) TQ_TRY_CONCAT_INNER(a, b)
// A GNU statement expression, so it can initialise a variable. It evaluates expr once and moves
// out of it, even when expr is a named Result.
#define TRY(expr)                                                                 \
    __extension__({                                                               \
        auto&& TQ_TRY_CONCAT(tq_try_, __LINE__) = (expr);                         \
        if (!TQ_TRY_CONCAT(tq_try_, __LINE__))                                    \
            return std::unexpected<std::string>(                                  \
                std::move(TQ_TRY_CONCAT(tq_try_, __LINE__)).error());             \
        std::move(TQ_TRY_CONCAT(tq_try_, __LINE__)).value();                      \
    })
// For Result<void>: returns the error, yields nothing.
#define TRY_VOID(expr)                                                            \
    do {                                                                          \
        auto&& TQ_TRY_CONCAT(tq_tryv_, __LINE__) = (expr);                        \
        if (!TQ_TRY_CONCAT(tq_tryv_, __LINE__))                                   \
            return std::unexpected<std::string>(                                  \
                std::move(TQ_TRY_CONCAT(tq_tryv_, __LINE__)).error());            \
    } while (0)
