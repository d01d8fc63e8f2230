// Error style shared by every morvane program.
//
// Each module defines its own error type deriving from `Error`; its cases carry
// their fixed display texts (what()). Callers add a context line on the way up
// with `with_context` or `throw_context`, which nest the lower error with
// std::throw_with_nested, and top levels print the chain with `error_chain`.
#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::core {

// Base of every module error. what() is the display text.
class Error : public std::runtime_error {
 public:
  explicit Error(std::string message) : std::runtime_error(std::move(message)) {}
  // Debug form: the case name with its payload. Plain errors show their text.
  virtual std::string debug() const { return what(); }
};

// A plain context line that wraps a lower error.
class ContextError : public Error {
 public:
  using Error::Error;
};

// Throws `context` with the exception currently being handled nested inside.
// Only call from within a catch block.
[[noreturn]] inline void throw_context(std::string context) {
  std::throw_with_nested(ContextError(std::move(context)));
}

// `cause` with the context line over it, as throw_context would throw it:
// for an error kept to be reported later rather than thrown now.
inline std::exception_ptr nest_context(std::exception_ptr cause, std::string context) {
  try {
    try {
      std::rethrow_exception(cause);
    } catch (...) {
      throw_context(std::move(context));
    }
  } catch (...) {
    return std::current_exception();
  }
}

// Runs f; any exception it throws is wrapped with the context line.
template <class F>
auto with_context(std::string_view context, F&& f) -> decltype(f()) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    throw_context(std::string(context));
  }
}

// The messages of an error and its nested causes, outermost first.
std::vector<std::string> error_chain(const std::exception& e);
std::vector<std::string> error_chain(std::exception_ptr e);

// "Error: {message}" then, when there are causes, a blank line, "Caused by:"
// and one line per cause indented by four spaces, or numbered from 0 (the
// number right-aligned in five columns, then ": ") when there are two or
// more. Further lines of a message are indented to its first line's column.
// Ends with a newline.
std::string format_error_report(const std::exception& e);

}  // namespace morvane::core
