#pragma once

#include <functional>
#include <utility>

namespace Darazad {
namespace Ostra {

/// A bound callable of one argument: an object with a member function, or a
/// plain function (or any callable). Empty when default-constructed.
/// @tparam R result type. @tparam A1 argument type.
template <typename R, typename A1>
class TFunction1 {
public:
    /// Empty: operator bool() is false and calling it throws std::bad_function_call.
    TFunction1() = default;
    /// @param fn a plain function.
    TFunction1(R (*fn)(A1)) : m_fn(fn) {}
    /// @param obj the object, which must outlive the callable. @param fn its member function.
    template <typename T>
    TFunction1(T* obj, R (T::*fn)(A1)) : m_fn([obj, fn](A1 a1) { return (obj->*fn)(std::forward<A1>(a1)); }) {}
    /// @param f any callable taking an A1.
    template <typename F, typename = decltype(std::declval<F&>()(std::declval<A1>()))>
    TFunction1(F f) : m_fn(std::move(f)) {}

    /// Calls the bound function. @param a1 the argument. @return its result.
    R operator()(A1 a1) const { return m_fn(std::forward<A1>(a1)); }
    /// @return true when something is bound.
    explicit operator bool() const { return static_cast<bool>(m_fn); }

private:
    std::function<R(A1)> m_fn;
};

/// A bound callable of three arguments, as TFunction1.
/// @tparam R result type. @tparam A1 first argument type.
/// @tparam A2 second argument type. @tparam A3 third argument type.
template <typename R, typename A1, typename A2, typename A3>
class TFunction3 {
public:
    /// Empty.
    TFunction3() = default;
    /// @param fn a plain function.
    TFunction3(R (*fn)(A1, A2, A3)) : m_fn(fn) {}
    /// @param obj the object, which must outlive the callable. @param fn its member function.
    template <typename T>
    TFunction3(T* obj, R (T::*fn)(A1, A2, A3))
        : m_fn([obj, fn](A1 a1, A2 a2, A3 a3) {
              return (obj->*fn)(std::forward<A1>(a1), std::forward<A2>(a2), std::forward<A3>(a3));
          }) {}
    /// @param f any callable taking (A1, A2, A3).
    template <typename F,
              typename = decltype(std::declval<F&>()(std::declval<A1>(), std::declval<A2>(), std::declval<A3>()))>
    TFunction3(F f) : m_fn(std::move(f)) {}

    /// Calls the bound function.
    /// @param a1 first argument. @param a2 second argument. @param a3 third argument.
    /// @return its result.
    R operator()(A1 a1, A2 a2, A3 a3) const {
        return m_fn(std::forward<A1>(a1), std::forward<A2>(a2), std::forward<A3>(a3));
    }
    /// @return true when something is bound.
    explicit operator bool() const { return static_cast<bool>(m_fn); }

private:
    std::function<R(A1, A2, A3)> m_fn;
};

} // namespace Ostra
} // namespace Darazad
