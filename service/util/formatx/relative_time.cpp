/*
 * Resolves a relative time text to a range, an instant, a null range or nothing by trying the
 * forms in a fixed order: whole words, "now" macros, phrases with a leading word, and last an
 * ordinary date. The forms read their count and unit from the text and ask Bounds for the
 * boundaries. Bounds derives them from a single instant, with Start for aligned times and Shift
 * for exact ones. A count that does not convert leaves as CountError.
 */
#include "service/util/formatx/relative_time.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "service/util/numberx/numberx.h"

namespace service::util::formatx {
namespace {

using std::int64_t;
using timex::SatAdd;
using timex::SatMul;
using timex::Time;

enum class Unit { Second, Minute, Hour, Day, Week, Month, Quarter, Year };

struct UnitName {
  std::string_view letter, word;
  Unit unit;
};
// Letters serve the macros and words the phrases. Both are compared whole and by case, so "m" is a
// minute, "M" a month, and "dd" no unit.
constexpr std::array<UnitName, 8> kUnits{{
    {"s", "秒", Unit::Second},
    {"m", "分", Unit::Minute},
    {"h", "时", Unit::Hour},
    {"d", "天", Unit::Day},
    {"w", "周", Unit::Week},
    {"M", "月", Unit::Month},
    {"Q", "季度", Unit::Quarter},
    {"Y", "年", Unit::Year},
}};

std::optional<Unit> UnitOfLetter(std::string_view s) {
  for (const UnitName& u : kUnits)
    if (u.letter == s) return u.unit;
  return std::nullopt;
}

std::optional<Unit> UnitOfWord(std::string_view s) {
  for (const UnitName& u : kUnits)
    if (u.word == s) return u.unit;
  return std::nullopt;
}

// Plain negation of the smallest int64_t would overflow, so the sign is changed through SatMul.
int64_t Neg(int64_t k) { return SatMul(k, -1); }

// Cuts out each occurrence in one pass from the left; text that only forms by joining the remains
// is not searched again.
std::string RemoveAll(std::string_view text, std::string_view what) {
  std::string out;
  // An empty pattern is found at every position without moving `from` forward, so the loop below
  // would not end.
  if (what.empty()) return std::string(text);
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(what, from)) != std::string_view::npos; from = at + what.size())
    out.append(text.substr(from, at - from));
  out.append(text.substr(from));
  return out;
}

// Two blanks in a row yield an empty part, so "now  d" has three parts and fails the sign check.
// The result has at least one part, and its views are valid only as long as `text` is.
std::vector<std::string_view> SplitBlanks(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(' ', from)) != std::string_view::npos; from = at + 1)
    parts.push_back(text.substr(from, at - from));
  parts.push_back(text.substr(from));
  return parts;
}

struct Count {
  int64_t n;
  std::string text;  // the digits as matched, removed to find the unit
};

// For "90s" this gives n = 90 and text "90", so that the caller can cut the digits out and is left
// with "s".
Count CountOf(std::string_view word) {
  std::string digits = numberx::GetNumberExp(word);
  try {
    // The order is fixed: elements of a braced list are evaluated from left to right, so the
    // digits are parsed before they are moved away.
    return {strconv::ParseInt(digits, 10, 64), std::move(digits)};
  } catch (const strconv::NumError& e) {
    throw CountError(std::string(word), e);
  }
}

// The boundaries of one resolution, all from `now`.
class Bounds {
 public:
  // The fixed clock makes the timex helpers that read a clock see the same instant as those that
  // take now_.
  explicit Bounds(Time now) : now_(now), clock_(timex::FixedClock(now)), c_(timex::ToCivil(now)) {}

  Time Now() const { return now_; }

  // The start of the unit k units after the current one.
  Time Start(Unit u, int64_t k) const {
    // Several helpers count units backwards, hence the Neg calls: k = 1, the next unit, reaches
    // them as -1.
    switch (u) {
      case Unit::Second:
        return timex::AddSeconds(now_, k);
      case Unit::Minute:
        return timex::GetLastServeralMinuteFromZero(Neg(k), clock_);
      case Unit::Hour:
        return timex::GetLastServeralHoursFromZero(Neg(k), clock_);
      case Unit::Day:
        return Day(k);
      case Unit::Week:
        // Steps back to Monday and then by whole weeks. On Wednesday 15 May 2024 the weekday is 3,
        // so k = 1 gives 7 + (1 - 3) = 5 days on, which is Monday 20 May.
        return Day(SatAdd(SatMul(k, 7), 1 - c_.Weekday));
      case Unit::Month:
        return timex::GetUnixToOldYearTime(0, Neg(k), clock_);
      case Unit::Quarter:
        // Counted in months back from the current one. In May, Quarter() is 1, so k = -1 gives 1 +
        // 3 = 4 months back, January, and k = 1 gives 1 - 3 = -2, July.
        return timex::GetUnixToOldYearTime(0, SatAdd(Quarter(), Neg(SatMul(k, 3))), clock_);
      case Unit::Year:
        // Goes back to January as well as across years; in May that is 4 months.
        return timex::GetUnixToOldYearTime(Neg(k), c_.Month - 1, clock_);
    }
    return now_;
  }

  // `now` moved by k units, its clock time kept to the second.
  Time Shift(Unit u, int64_t k) const {
    switch (u) {
      case Unit::Second:
        return timex::AddSeconds(now_, k);
      case Unit::Minute:
        return timex::GetFutureMinuteTimeSpecific(now_, k, c_.Second);
      case Unit::Hour:
        return timex::GetFutureHourTimeSpecific(now_, k, c_.Minute, c_.Second);
      case Unit::Day:
        return timex::GetFutureDayTimeSpecific(now_, k, c_.Hour, c_.Minute, c_.Second);
      case Unit::Week:
        return timex::GetFutureDayTimeSpecific(now_, SatMul(k, 7), c_.Hour, c_.Minute, c_.Second);
      case Unit::Month:
        return timex::GetFutureMonthTimeSpecific(now_, k, c_.Day, c_.Hour, c_.Minute, c_.Second);
      case Unit::Quarter:
        return timex::GetFutureMonthTimeSpecific(now_, SatMul(k, 3), c_.Day, c_.Hour, c_.Minute, c_.Second);
      case Unit::Year:
        return timex::GetFutureYearTimeSpecific(now_, k, c_.Month, c_.Day, c_.Hour, c_.Minute, c_.Second);
    }
    return now_;
  }

  Time Day(int64_t k) const { return timex::GetUnixToNewTimeDay(k, clock_); }
  int64_t Weekday() const { return c_.Weekday; }
  // Day 1 of the current month, k years on (the year words).
  Time MonthYearsOn(int64_t k) const { return timex::GetUnixToOldYearTime(-k, 0, clock_); }

 private:
  // Months since the current quarter began.
  int64_t Quarter() const { return (c_.Month - 1) % 3; }

  Time now_;
  timex::Clock clock_;
  timex::Civil c_;
};

// `word` marks results of the word forms, whose bounds are handed out as time values instead of
// texts.
RelativeTime Range(Time start, Time end, bool word = false) {
  RelativeTime r;
  r.kind = RelativeTime::Kind::Range;
  r.Word = word;
  r.Start = start;
  r.End = end;
  return r;
}

RelativeTime Instant(Time at) {
  RelativeTime r;
  r.kind = RelativeTime::Kind::Instant;
  r.At = at;
  return r;
}

RelativeTime NullRange() {
  RelativeTime r;
  r.kind = RelativeTime::Kind::NullRange;
  return r;
}

// Relies on a default-built RelativeTime meaning no result.
RelativeTime Nothing() { return RelativeTime{}; }

RelativeTime CurrentUnit(const Bounds& b, Unit u) { return Range(b.Start(u, 0), b.Start(u, 1)); }

// [S(-n), S(0)) aligned, [T(-n), now) exact; seconds are the same either way.
RelativeTime Back(const Bounds& b, Unit u, int64_t n, bool exact) {
  // The bounds are not put in order: with n = -1 day on 15 May the aligned range runs from 16 May
  // to 15 May.
  return exact ? Range(b.Shift(u, Neg(n)), b.Now()) : Range(b.Start(u, Neg(n)), b.Start(u, 0));
}

// [S(0), S(n)) aligned, [now, T(n)) exact.
RelativeTime Forward(const Bounds& b, Unit u, int64_t n, bool exact) {
  return exact ? Range(b.Now(), b.Shift(u, n)) : Range(b.Start(u, 0), b.Start(u, n));
}

// Matches the whole text only; nullopt tells the caller to try the next form.
std::optional<RelativeTime> WordForm(std::string_view text, const Bounds& b) {
  const int64_t w = b.Weekday();
  if (text == "今天") return Range(b.Day(0), b.Day(1), true);
  if (text == "昨天") return Range(b.Day(-1), b.Day(0), true);
  if (text == "明天") return Range(b.Day(1), b.Day(2), true);
  // With w = 3 on 15 May this is Day(-2) to Day(5), 13 to 20 May; the line below gives Day(-9) to
  // Day(-2), 6 to 13 May.
  if (text == "本周") return Range(b.Day(1 - w), b.Day(8 - w), true);
  if (text == "上周") return Range(b.Day(-6 - w), b.Day(1 - w), true);
  if (text == "今年") return Range(b.MonthYearsOn(0), b.MonthYearsOn(1), true);
  if (text == "去年") return Range(b.MonthYearsOn(-1), b.MonthYearsOn(0), true);
  if (text == "明年") return Range(b.MonthYearsOn(1), b.MonthYearsOn(2), true);
  return std::nullopt;
}

// Two or three words; the first is not looked at.
RelativeTime InstantMacro(const std::vector<std::string_view>& parts, const Bounds& b) {
  if (parts.size() == 2) {
    const auto u = UnitOfLetter(parts[1]);
    return u ? Instant(b.Start(*u, 0)) : Nothing();
  }
  if (parts.size() != 3 || (parts[1] != "+" && parts[1] != "-")) return Nothing();
  // The count comes before the unit, so "nowinstant - xd" throws for its missing digits before the
  // unit is looked at.
  const Count count = CountOf(parts[2]);
  const auto u = UnitOfLetter(RemoveAll(parts[2], count.text));
  if (!u) return Nothing();
  return Instant(b.Start(*u, parts[1] == "+" ? count.n : Neg(count.n)));
}

RelativeTime RangeMacro(const std::vector<std::string_view>& parts, const Bounds& b) {
  if (parts.size() == 2) {
    const auto u = UnitOfLetter(parts[1]);
    return u ? CurrentUnit(b, *u) : NullRange();
  }
  if (parts.size() != 3 || (parts[1] != "+" && parts[1] != "-")) return Nothing();
  const Count count = CountOf(parts[2]);
  const auto u = UnitOfLetter(RemoveAll(parts[2], count.text));
  if (!u) return NullRange();
  // Only the exact first word "now" keeps the clock time; any other, such as "nowzero", takes
  // aligned bounds.
  const bool exact = parts[0] == "now";
  return parts[1] == "+" ? Forward(b, *u, count.n, exact) : Back(b, *u, count.n, exact);
}

// "前" or "后", a count and a unit word; a trailing "当前" makes it exact.
RelativeTime Phrase(std::string_view text, std::string_view lead, const Bounds& b) {
  const bool exact = text.ends_with("当前");
  const std::string word = exact ? RemoveAll(text, "当前") : std::string(text);
  const Count count = CountOf(word);
  // Lead and count are removed as one piece, so they must stand together. "前3天" leaves "天", while
  // "前3个月" leaves "个月", which is no unit.
  const auto u = UnitOfWord(RemoveAll(word, std::string(lead) + count.text));
  if (!u) return NullRange();
  return lead == "前" ? Back(b, *u, count.n, exact) : Forward(b, *u, count.n, exact);
}

}  // namespace

// The base class is built first, so the message is read from `failure` before the last initialiser
// moves it.
CountError::CountError(std::string word, strconv::NumError failure)
    : std::runtime_error("时间周期转数字失败:" + std::string(failure.what())),
      word_(std::move(word)),
      failure_(std::move(failure)) {}

RelativeTime ResolveRelativeTime(std::string_view text, Time now) {
  const Bounds b(now);
  if (auto word = WordForm(text, b)) return *word;
  // Without this return the empty text would fall through to the date parser at the end.
  if (text.empty()) return Nothing();
  const std::vector<std::string_view> parts = SplitBlanks(text);
  const bool macro = parts.size() >= 2 && text.find('(') == std::string_view::npos;
  // Must come before the "now" test, because "nowinstant" contains "now" and would otherwise be
  // taken for a range.
  if (macro && text.find("nowinstant") != std::string_view::npos) return InstantMacro(parts, b);
  if (macro && text.find("now") != std::string_view::npos) return RangeMacro(parts, b);
  if (text.starts_with("前")) return Phrase(text, "前", b);
  if (text.starts_with("后")) return Phrase(text, "后", b);
  if (text.starts_with("当前")) {
    const auto u = UnitOfWord(RemoveAll(text, "当前"));
    return u ? CurrentUnit(b, *u) : NullRange();
  }
  return Instant(timex::ConvertStringToTime(timex::FormatTimeFormat(text), text, timex::Location::Local()));
}

}  // namespace service::util::formatx
