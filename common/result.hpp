// Result<T, E>: a value or an error, the one way operations in this project report failure.
//
// Errors are plain values; nothing here throws. Construct a success from a T and a failure with
// `err(e)`. An Err<E2> converts into Result<T, E> whenever E can be built from E2, so a function that
// returns a wider error type (a variant over several error types) can return a narrower one directly.
//
// Propagation uses one idiom everywhere:
//   AW_TRY(expr)                  -- evaluate a Result<void, E>; return its error if it failed
//   AW_TRY_ASSIGN(lhs, expr)      -- evaluate a Result<T, E>; return its error, else move the value into lhs
#pragma once

#include <cassert>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace aw {

template <class E>
struct Err {
    E value;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                            !std::is_same_v<std::decay_t<U>, Result>,
                                        int> = 0>
    Result(U&& u) : v_(std::in_place_index<0>, std::forward<U>(u)) {}
    template <class E2, std::enable_if_t<std::is_constructible_v<E, E2&&>, int> = 0>
    Result(Err<E2>&& e) : v_(std::in_place_index<1>, std::move(e.value)) {}
    template <class E2, std::enable_if_t<std::is_constructible_v<E, const E2&>, int> = 0>
    Result(const Err<E2>& e) : v_(std::in_place_index<1>, e.value) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return checked_value(); }
    const T& value() const& { return const_cast<Result*>(this)->checked_value(); }
    T&& value() && { return std::move(checked_value()); }
    T* operator->() { return &checked_value(); }
    const T* operator->() const { return &const_cast<Result*>(this)->checked_value(); }
    T& operator*() & { return checked_value(); }

    E& error() & { return checked_error(); }
    const E& error() const& { return const_cast<Result*>(this)->checked_error(); }
    E&& error() && { return std::move(checked_error()); }

private:
    T& checked_value() {
        if (v_.index() != 0) std::abort();  // internal invariant: value taken from a failed result
        return std::get<0>(v_);
    }
    E& checked_error() {
        if (v_.index() != 1) std::abort();
        return std::get<1>(v_);
    }
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class E2, std::enable_if_t<std::is_constructible_v<E, E2&&>, int> = 0>
    Result(Err<E2>&& e) : failed_(true), e_(std::move(e.value)) {}
    template <class E2, std::enable_if_t<std::is_constructible_v<E, const E2&>, int> = 0>
    Result(const Err<E2>& e) : failed_(true), e_(e.value) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    void value() const {
        if (failed_) std::abort();
    }

    E& error() & { return checked_error(); }
    const E& error() const& { return const_cast<Result*>(this)->checked_error(); }
    E&& error() && { return std::move(checked_error()); }

private:
    E& checked_error() {
        if (!failed_) std::abort();
        return e_;
    }
    bool failed_ = false;
    E e_{};
};

}  // namespace aw

#define AW_CONCAT_INNER(a, b) a##b
#define AW_CONCAT(a, b) AW_CONCAT_INNER(a, b)

#define AW_TRY(expr)                                           \
    do {                                                       \
        auto&& aw_try_result_ = (expr);                        \
        if (!aw_try_result_.ok())                              \
            return ::aw::err(std::move(aw_try_result_).error()); \
    } while (0)

#define AW_TRY_ASSIGN_IMPL(tmp, lhs, expr)            \
    auto tmp = (expr);                                \
    if (!tmp.ok()) return ::aw::err(std::move(tmp).error()); \
    lhs = std::move(tmp).value()

#define AW_TRY_ASSIGN(lhs, expr) AW_TRY_ASSIGN_IMPL(AW_CONCAT(aw_try_tmp_, __LINE__), lhs, expr)
