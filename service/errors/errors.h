// The error model: an error value, cause chains, formatted errors that wrap a
// cause, recorded call stacks and the detailed form.
//
// A failure is thrown; where an error is kept as a value (a cause, a stored
// error) it is an `Error`. Every type here is immutable after construction and
// safe to share between threads.
#pragma once

#include <exception>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "service/fmtx/fmtx.h"

namespace service::errors {

// An error or none (nullptr).
using Error = std::shared_ptr<const std::exception>;

// A plain error (std::runtime_error) with the given text.
Error New(std::string text);

// The exception being handled (inside a catch block) as an Error, without
// copying it, so its dynamic type and cause chain are kept. An exception that
// is not a std::exception becomes a plain error "unknown exception". Returns
// nullptr when no exception is being handled.
Error CurrentError();
// The same for a stored exception_ptr; nullptr gives nullptr.
Error FromExceptionPtr(const std::exception_ptr& ptr);

// Throws err so that a made error (Errorf's, WithStack's) can be thrown: as
// the nearest of ResponseError, the wrapping errors of this module,
// std::runtime_error and std::logic_error, keeping text and cause chain;
// another type is thrown as a plain error with its text.
[[noreturn]] void Throw(const Error& err);

// An error that keeps a cause. Implemented by the wrapping errors of this
// module and by ResponseError (its ERR); other modules may implement it too.
class Wrapper {
 public:
  virtual ~Wrapper() = default;
  virtual const Error& Cause() const noexcept = 0;
};

// The cause of err, or nullptr when it has none.
const std::exception* Unwrap(const std::exception& err) noexcept;

// Whether err or any cause in its chain is target.
//
// Exceptions are copied when thrown and caught, so identity alone would never
// find a thrown predefined error. An error in the chain matches when it is the
// target object itself, or when it has the same dynamic type and the same text
// as the target and, for a ResponseError, the same Code and StatusCode.
bool Is(const std::exception& err, const std::exception& target);
// A none error is never the target.
bool Is(const Error& err, const std::exception& target);

// The first error in err's chain (err included) that is a T, or nullptr.
template <class T>
const T* As(const std::exception& err) {
  for (const std::exception* p = &err; p != nullptr; p = Unwrap(*p)) {
    if (auto* t = dynamic_cast<const T*>(p)) return t;
  }
  return nullptr;
}

// err with the current call stack recorded: same text; its detailed form is
// the text followed by the stack. None gives none. Capture stores return
// addresses only; names, files and lines are looked up when the detailed form
// is printed.
Error WithStack(Error err);

// The detailed form of err: its text followed by the call stacks recorded in
// its chain, innermost first, frame by frame ("\n<function>\n\t<file>:<line>").
// An error that prints its own detailed form (fmtx::Detailed) is asked for it.
std::string Detailed(const std::exception& err);

// An error made by Errorf with a %w operand: its own text, and the operand as
// its cause.
class WrapError : public std::runtime_error, public Wrapper, public fmtx::Detailed {
 public:
  WrapError(const std::string& text, Error cause)
      : std::runtime_error(text), cause_(std::move(cause)) {}
  const Error& Cause() const noexcept override { return cause_; }
  std::string DetailedText() const override;

 private:
  Error cause_;
};

namespace detail {

// A copy of e as an Error when e's static type is not its dynamic type: the
// types of this module are copied as what they are, any other error becomes a
// plain error with the same text.
Error CopyOf(const std::exception& e);

template <class T>
struct IsSharedException : std::false_type {};
template <class E>
struct IsSharedException<std::shared_ptr<E>>
    : std::bool_constant<std::is_base_of_v<std::exception, std::remove_cv_t<E>>> {};

// The cause an Errorf operand stands for; nullptr for operands that are no error.
template <class T>
Error CauseOf(const T& v) {
  if constexpr (IsSharedException<T>::value) {
    return v;
  } else if constexpr (std::is_same_v<T, std::exception_ptr>) {
    return FromExceptionPtr(v);
  } else if constexpr (std::is_pointer_v<T> &&
                       std::is_base_of_v<std::exception, std::remove_cv_t<std::remove_pointer_t<T>>>) {
    return v != nullptr ? CauseOf(*v) : nullptr;
  } else if constexpr (std::is_base_of_v<std::exception, T>) {
    if constexpr (std::is_copy_constructible_v<T> && !std::is_abstract_v<T>) {
      if (typeid(v) == typeid(T)) return std::make_shared<const T>(v);
    }
    return CopyOf(v);
  } else {
    return nullptr;
  }
}

// err's text followed by the stacks recorded in its cause chain, innermost
// first; what the wrapping errors of this module print as their detailed form.
std::string TextWithStacks(const std::exception& err);

// A %w verb of a printf-style format: its offset in the format (of the 'w')
// and the index of the operand it takes.
struct WrapVerb {
  std::size_t pos;
  int arg;
};
std::vector<WrapVerb> FindWrapVerbs(std::string_view format);

template <class... A>
Error CauseAt(int index, const A&... args) {
  Error cause;
  int i = 0;
  ((i++ == index ? (void)(cause = CauseOf(args)) : void()), ...);
  return cause;
}

}  // namespace detail

// A new error with the formatted text. A %w whose operand is an error (an
// Error or other shared_ptr to an exception, an exception object or pointer,
// an exception_ptr) prints like %v, and the
// first such operand becomes the new error's cause; a %w of anything else
// prints as the formatter's bad-verb mark, as %w does outside Errorf.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  Error cause;
  std::string text;
  if constexpr (sizeof...(A) > 0) {
    std::string fmt(format);
    for (const detail::WrapVerb& verb : detail::FindWrapVerbs(fmt)) {
      Error operand = detail::CauseAt(verb.arg, args...);
      if (!operand) continue;
      fmt[verb.pos] = 'v';
      if (!cause) cause = std::move(operand);
    }
    text = fmtx::Sprintf(fmt, args...);
  } else {
    text = fmtx::Sprintf(format);
  }
  if (cause) return std::make_shared<const WrapError>(text, std::move(cause));
  return New(std::move(text));
}

}  // namespace service::errors
