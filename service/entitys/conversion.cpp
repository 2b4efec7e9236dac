/*
 * Turns a failure caught by a conversion rule into the error its caller sees, where a non-zero
 * Code takes precedence over the rule's text, and parses time text for the Time rule.
 */
#include "service/entitys/conversion.h"

#include "service/errors/response_error.h"
#include "service/fmtx/fmtx.h"
#include "service/util/timex/layout.h"

namespace service::entitys::conv {

namespace timex = util::timex;

void Failure::Raise(std::string_view key, std::string_view text, const errors::Error& cause) const {
  if (Code != 0) throw errors::Wrap400ErrWithField(cause, std::string(key), Code);
  // Rules built without a text, such as Time by default, pass the cause on unwrapped.
  if (text.empty()) errors::Throw(cause);
  throw errors::WrapError(fmtx::Sprintf(text, cause->what()), cause);
}

void Failure::RaiseIndexed(std::string_view key, std::string_view text, std::size_t index,
                           const errors::Error& cause) const {
  if (Code != 0) throw errors::Wrap400ErrWithField(cause, std::string(key), Code);
  // The position comes first because list texts hold %d before %s.
  throw errors::WrapError(fmtx::Sprintf(text, static_cast<std::int64_t>(index), cause->what()), cause);
}

namespace detail {

ZonedTime ParseLocalTime(std::string_view text) {
  const timex::Time t = timex::ConvertStringToTime(timex::FormatTimeFormat(text), text, timex::Location::Local());
  return ZonedTime::Local(t);
}

}  // namespace detail

}  // namespace service::entitys::conv
