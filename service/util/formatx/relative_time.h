// The grammar of relative times in filters: the words ("今天", "本周", ...),
// the macros on "now" and "nowinstant" ("now - 3d", "nowinstant + 1M"), the
// phrases ("前7天", "后2时", "前3天当前", "当前季度") and fixed time texts.
// One resolution yields bare instants; the callers (the query filter
// resolution and the flow filter normaliser) each present them in their own
// form. Every boundary comes from the one reference instant given, in the
// local zone. Pure functions, safe from any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "service/util/strconv/strconv.h"
#include "service/util/timex/layout.h"
#include "service/util/timex/timex.h"

namespace service::util::formatx {

struct RelativeTime {
  enum class Kind {
    Nothing,    // a form that yields no time (the empty text, a macro of the wrong shape)
    Range,      // [Start, End); End may lie before Start for a negative count
    NullRange,  // a macro or phrase whose unit is unknown
    Instant,    // one time: At
  };
  Kind kind = Kind::Nothing;
  // The range came from one of the eight words (callers may present those differently).
  bool Word = false;
  timex::Time Start{}, End{}, At{};
};

// A count that is not a signed 64-bit decimal integer. what() is
// "时间周期转数字失败:" and the conversion failure's text.
class CountError : public std::runtime_error {
 public:
  CountError(std::string word, strconv::NumError failure);
  // The word that held the count: the macro's third word, or the phrase
  // without "当前".
  const std::string& Word() const { return word_; }
  const strconv::NumError& Failure() const { return failure_; }

 private:
  std::string word_;
  strconv::NumError failure_;
};

// Resolves `text` against `now`. Throws CountError, or timex::ParseError for
// a text of no other form that is not a time either.
RelativeTime ResolveRelativeTime(std::string_view text, timex::Time now);

}  // namespace service::util::formatx
