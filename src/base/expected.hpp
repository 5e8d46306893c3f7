#pragma once
// The early returns of code that speaks std::expected. The error is returned as it is, or passed
// through `map` first; a step's value is moved out, never copied. The API's route handlers keep
// their own pair (routes/frame.hpp): they return a response, not an expected.
#include <expected>
#include <utility>

#define NUVREL_EXPECTED_CONCAT_(a, b) a##b
#define NUVREL_EXPECTED_CONCAT(a, b) NUVREL_EXPECTED_CONCAT_(a, b)

// Binds `var` to the value of `expr` or returns its error.
#define NUVREL_TRY(var, expr)                                                     \
    auto var##_result_ = (expr);                                                  \
    if (!var##_result_) return std::unexpected(std::move(var##_result_).error()); \
    auto var = std::move(*var##_result_)

// The same, returning map(error).
#define NUVREL_TRY_MAP(var, expr, map)                                                 \
    auto var##_result_ = (expr);                                                       \
    if (!var##_result_) return std::unexpected(map(std::move(var##_result_).error())); \
    auto var = std::move(*var##_result_)

// Returns the error of `expr` when it has one; an expected named here is looked at, not copied.
#define NUVREL_CHECK(...)                                                                         \
    do {                                                                                          \
        if (auto&& nuvrel_check_ = (__VA_ARGS__); !nuvrel_check_)                                 \
            return std::unexpected(std::forward<decltype(nuvrel_check_)>(nuvrel_check_).error()); \
    } while (0)

// The same, returning map(error).
#define NUVREL_CHECK_MAP(expr, map)                                                                    \
    do {                                                                                               \
        if (auto&& nuvrel_check_ = (expr); !nuvrel_check_)                                             \
            return std::unexpected(map(std::forward<decltype(nuvrel_check_)>(nuvrel_check_).error())); \
    } while (0)
