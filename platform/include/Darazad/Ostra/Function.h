#pragma once

#include <functional>
#include <utility>

namespace Darazad {
namespace Ostra {

// A bound callable of one argument: an object with a member function, or a
// plain function. Empty when default-constructed.
template <typename R, typename A1>
class TFunction1 {
public:
    TFunction1() = default;
    TFunction1(R (*fn)(A1)) : m_fn(fn) {}
    template <typename T>
    TFunction1(T* obj, R (T::*fn)(A1)) : m_fn([obj, fn](A1 a1) { return (obj->*fn)(std::forward<A1>(a1)); }) {}
    template <typename F, typename = decltype(std::declval<F&>()(std::declval<A1>()))>
    TFunction1(F f) : m_fn(std::move(f)) {}

    R operator()(A1 a1) const { return m_fn(std::forward<A1>(a1)); }
    explicit operator bool() const { return static_cast<bool>(m_fn); }

private:
    std::function<R(A1)> m_fn;
};

// A bound callable of three arguments, as TFunction1.
template <typename R, typename A1, typename A2, typename A3>
class TFunction3 {
public:
    TFunction3() = default;
    TFunction3(R (*fn)(A1, A2, A3)) : m_fn(fn) {}
    template <typename T>
    TFunction3(T* obj, R (T::*fn)(A1, A2, A3))
        : m_fn([obj, fn](A1 a1, A2 a2, A3 a3) {
              return (obj->*fn)(std::forward<A1>(a1), std::forward<A2>(a2), std::forward<A3>(a3));
          }) {}
    template <typename F,
              typename = decltype(std::declval<F&>()(std::declval<A1>(), std::declval<A2>(), std::declval<A3>()))>
    TFunction3(F f) : m_fn(std::move(f)) {}

    R operator()(A1 a1, A2 a2, A3 a3) const {
        return m_fn(std::forward<A1>(a1), std::forward<A2>(a2), std::forward<A3>(a3));
    }
    explicit operator bool() const { return static_cast<bool>(m_fn); }

private:
    std::function<R(A1, A2, A3)> m_fn;
};

} // namespace Ostra
} // namespace Darazad
