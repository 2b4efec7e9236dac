/*
 * Follows chains of causes link by link through Unwrap; Is compares every link with a target, and
 * TextWithStacks gathers the stacks recorded along the way. For Errorf, FindWrapVerbs pairs each
 * %w with an operand index, and FromExceptionPtr or CopyOf can turn that operand into a cause.
 * CopyOf and Throw test concrete types in turn, because copying through a base reference would
 * drop the cause.
 */
#include "service/errors/errors.h"

#include <cstring>
#include <vector>

#include "service/errors/response_error.h"
#include "service/errors/stack.h"

namespace service::errors {

Error New(std::string text) { return std::make_shared<const std::runtime_error>(text); }

Error FromExceptionPtr(const std::exception_ptr& ptr) {
  if (!ptr) return nullptr;
  try {
    std::rethrow_exception(ptr);
  } catch (const std::exception& e) {
    // The exception object lives as long as some exception_ptr refers to it:
    // share ownership with a copy of ptr instead of copying (and slicing) it.
    auto holder = std::make_shared<std::exception_ptr>(ptr);
    return Error(holder, &e);
  } catch (...) {
    return New("unknown exception");
  }
}

Error CurrentError() { return FromExceptionPtr(std::current_exception()); }

// The result is owned by err's cause pointer, so it must not outlive err. A Wrapper with an empty
// cause ends the chain just as a non-wrapper does.
const std::exception* Unwrap(const std::exception& err) noexcept {
  if (auto* w = dynamic_cast<const Wrapper*>(&err)) return w->Cause().get();
  return nullptr;
}

namespace {

bool Matches(const std::exception& err, const std::exception& target) {
  if (&err == &target) return true;
  if (typeid(err) != typeid(target) || std::strcmp(err.what(), target.what()) != 0) return false;
  if (auto* r = dynamic_cast<const ResponseError*>(&err)) {
    // The equal typeid above guarantees that t is not null.
    auto* t = dynamic_cast<const ResponseError*>(&target);
    return r->Code == t->Code && r->StatusCode == t->StatusCode;
  }
  return true;
}

}  // namespace

bool Is(const std::exception& err, const std::exception& target) {
  for (const std::exception* p = &err; p != nullptr; p = Unwrap(*p)) {
    if (Matches(*p, target)) return true;
  }
  return false;
}

bool Is(const Error& err, const std::exception& target) { return err != nullptr && Is(*err, target); }

std::string Detailed(const std::exception& err) {
  if (auto* d = dynamic_cast<const fmtx::Detailed*>(&err)) return d->DetailedText();
  return detail::TextWithStacks(err);
}

// Must not call Detailed, which would dispatch straight back here.
std::string WrapError::DetailedText() const { return detail::TextWithStacks(*this); }

namespace detail {

std::string TextWithStacks(const std::exception& err) {
  std::vector<const StackError*> stacks;
  // Starts below err: a StackError adds its own stack in its DetailedText.
  for (const std::exception* p = Unwrap(err); p != nullptr; p = Unwrap(*p)) {
    if (auto* s = dynamic_cast<const StackError*>(p)) stacks.push_back(s);
  }
  std::string out = err.what();
  for (auto it = stacks.rbegin(); it != stacks.rend(); ++it) out += (*it)->StackText();
  return out;
}

Error CopyOf(const std::exception& e) {
  if (auto* r = dynamic_cast<const ResponseError*>(&e)) return std::make_shared<const ResponseError>(*r);
  if (auto* w = dynamic_cast<const WrapError*>(&e)) return std::make_shared<const WrapError>(*w);
  if (auto* s = dynamic_cast<const StackError*>(&e)) return std::make_shared<const StackError>(*s);
  return New(e.what());
}

// In "%*d|%w" the star takes operand 0 and d takes 1, so the result is {5, 2}.
std::vector<WrapVerb> FindWrapVerbs(std::string_view format) {
  std::vector<WrapVerb> verbs;
  int arg = 0;
  const std::size_t n = format.size();
  auto read_index = [&](std::size_t& i) {
    // An explicit operand index "[k]" (1-based) chooses the next operand.
    if (i >= n || format[i] != '[') return;
    std::size_t j = i + 1;
    int k = 0;
    while (j < n && format[j] >= '0' && format[j] <= '9') k = k * 10 + (format[j++] - '0');
    // A malformed index moves neither i nor arg.
    if (j < n && format[j] == ']' && j > i + 1 && k > 0) {
      arg = k - 1;
      i = j + 1;
    }
  };
  // A width or precision: digits, or "*" taking an operand of its own.
  auto read_width = [&](std::size_t& i) {
    read_index(i);
    if (i < n && format[i] == '*') {
      ++arg;
      ++i;
      return;
    }
    while (i < n && format[i] >= '0' && format[i] <= '9') ++i;
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (format[i] != '%') continue;
    ++i;
    while (i < n && std::strchr("+-# 0", format[i]) != nullptr) ++i;
    read_width(i);
    if (i < n && format[i] == '.') {
      ++i;
      read_width(i);
    }
    // Catches an index after a star: in "%[3]*[1]w" the width is operand 2 and w takes operand 0.
    read_index(i);
    if (i >= n) break;
    // "%%" uses up no operand, so arg stays.
    if (format[i] == '%') continue;
    if (format[i] == 'w') verbs.push_back(WrapVerb{i, arg});
    ++arg;
  }
  return verbs;
}

}  // namespace detail

void Throw(const Error& err) {
  if (!err) throw std::runtime_error("<nil>");
  const std::exception* e = err.get();
  if (const auto* r = dynamic_cast<const ResponseError*>(e)) throw *r;
  // WrapError derives from std::runtime_error, so it has to be tested before that; the later
  // branch would slice off its cause.
  if (const auto* w = dynamic_cast<const WrapError*>(e)) throw *w;
  if (const auto* st = dynamic_cast<const StackError*>(e)) throw *st;
  if (const auto* re = dynamic_cast<const std::runtime_error*>(e)) throw *re;
  if (const auto* le = dynamic_cast<const std::logic_error*>(e)) throw *le;
  throw std::runtime_error(e->what());
}

}  // namespace service::errors
