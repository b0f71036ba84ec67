// Result<T>: a value or an operator-facing error text. Operations that can fail return one;
// there are no numeric error codes inside the program.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace pelmar {

// The error side of a Result, wrapped so that Result<std::string> stays unambiguous.
template <class E>
struct Failure {
  E error;
};

inline Failure<std::string> fail(std::string text) { return Failure<std::string>{std::move(text)}; }

template <class E>
Failure<E> fail_with(E error) {
  return Failure<E>{std::move(error)};
}

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F>>>
  Result(Failure<F> f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const E& error() const { return std::get<1>(v_); }
  E& error() { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F>>>
  Result(Failure<F> f) : err_(E(std::move(f.error))) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const { return *err_; }
  E& error() { return *err_; }

 private:
  std::optional<E> err_;
};

using Status = Result<void>;

}  // namespace pelmar
