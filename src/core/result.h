// The value of an operation, or why it could not give one: the one shape of
// an expected failure (a peer that refuses, a file that is not there, a
// shard that cannot be stored). Exceptions are kept for faults.
//
// `failure` is the failure's text by default; where the reason is a system
// error the caller branches on, it is a std::error_code.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace morvane::core {

template <class T, class E = std::string>
struct Result {
  std::optional<T> value;
  E failure{};

  bool ok() const { return value.has_value(); }
  explicit operator bool() const { return ok(); }
  T& operator*() & { return *value; }
  const T& operator*() const& { return *value; }
  T&& operator*() && { return std::move(*value); }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }
};

// The value of an operation that yields nothing but success.
using Done = std::monostate;

template <class T, class E = std::string>
Result<T, E> success(T value) {
  return {std::move(value), E{}};
}
inline Result<Done> done() { return {Done{}, {}}; }
template <class T, class E = std::string>
Result<T, E> failure(std::type_identity_t<E> why) {
  return {std::nullopt, std::move(why)};
}

// A failure carried on as a Result of another value type.
template <class T, class U, class E>
Result<T, E> failure_of(Result<U, E>&& other) {
  return {std::nullopt, std::move(other.failure)};
}

}  // namespace morvane::core
