/*
 * Parses a schedule expression into bit masks, one bit per allowed value, and searches those masks
 * for the next matching local time. ParseSchedule trims the text, swaps a descriptor such as
 * @daily for its six fields, and hands each field to ParseField, which ORs together the masks that
 * ParseRange builds. An @every delay skips the fields and sets only every_, which Next tests
 * first. Otherwise Next moves a candidate second forward, checking from month down to second,
 * until the masks accept it or the year limit is passed.
 */
#include "service/cron/schedule.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "service/json/duration.h"

namespace service::cron {
namespace {

struct Field {
  const char* name;
  int min;
  int max;
  const char* const* names;  // text names of min, min+1, ...; null when none
};

constexpr const char* kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr const char* kDayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// Day of week takes 7 for Sunday as well; it is folded onto 0 after parsing.
constexpr std::array<Field, 6> kFields = {{{"second", 0, 59, nullptr},
                                           {"minute", 0, 59, nullptr},
                                           {"hour", 0, 23, nullptr},
                                           {"day of month", 1, 31, nullptr},
                                           {"month", 1, 12, kMonthNames},
                                           {"day of week", 0, 7, kDayNames}}};

[[noreturn]] void Fail(const std::string& text) { throw std::runtime_error(text); }

// Keeps empty pieces, so the result has at least one element and callers may index [0] unchecked.
// ",1" gives "" and "1", and ParseValue then refuses the empty piece.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    parts.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Names match in either case because the text is upper-cased before comparing with the upper-case
// tables: "jul" hits index 6, giving 1 + 6 = 7. The field's limits are not applied here;
// ParseRange does that.
int ParseValue(const Field& f, const std::string& text, const std::string& expr) {
  if (f.names != nullptr) {
    // Day of week spans 0 to 7 but has seven names, so the second bound stops the loop before it
    // reads past the table.
    for (int i = 0; i <= f.max - f.min && i < (f.max == 7 ? 7 : 12); ++i) {
      const std::string_view name = f.names[i];
      if (text.size() == name.size() &&
          std::equal(text.begin(), text.end(), name.begin(),
                     [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; })) {
        return f.min + i;
      }
    }
  }
  // At most four digits are let through, which keeps std::stoi from overflowing.
  if (text.empty() || text.size() > 4 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    Fail("invalid " + std::string(f.name) + " value \"" + text + "\" in \"" + expr + "\"");
  }
  return std::stoi(text);
}

// One comma-separated part: "*", "?", "a", "a-b", each optionally "/step".
std::uint64_t ParseRange(const Field& f, const std::string& part, bool& any) {
  const std::vector<std::string> range_step = Split(part, '/');
  if (range_step.size() > 2) Fail("too many slashes in " + std::string(f.name) + " \"" + part + "\"");
  const std::vector<std::string> low_high = Split(range_step[0], '-');
  if (low_high.size() > 2) Fail("too many hyphens in " + std::string(f.name) + " \"" + part + "\"");
  int low = 0, high = 0;
  bool star = false;
  if (low_high[0] == "*" || low_high[0] == "?") {
    if (low_high.size() != 1) Fail("invalid " + std::string(f.name) + " range \"" + part + "\"");
    star = true;
    low = f.min;
    high = f.max == 7 ? 6 : f.max;
  } else {
    low = ParseValue(f, low_high[0], part);
    high = low_high.size() == 2 ? ParseValue(f, low_high[1], part) : low;
  }
  int step = 1;
  if (range_step.size() == 2) {
    step = ParseValue(Field{"step", 0, 0, nullptr}, range_step[1], part);
    // A zero step would keep the loop that sets the bits from ever advancing.
    if (step <= 0) Fail("step of " + std::string(f.name) + " must be positive: \"" + part + "\"");
    // "a/n" runs from a to the end of the field.
    if (!star && low_high.size() == 1) high = f.max == 7 ? 6 : f.max;
  }
  // These limits also keep the shift count below within 64 bits, the highest value being 59.
  if (low < f.min || low > f.max || high > f.max) {
    Fail(std::string(f.name) + " out of range (" + std::to_string(f.min) + "-" +
         std::to_string(f.max == 7 ? 6 : f.max) + "): \"" + part + "\"");
  }
  if (low > high) Fail("beginning of " + std::string(f.name) + " range after its end: \"" + part + "\"");
  if (star && step == 1) any = true;
  std::uint64_t bits = 0;
  // "9-17/4" sets bits 9, 13 and 17; "5/20" in seconds sets 5, 25 and 45.
  for (int v = low; v <= high; v += step) bits |= std::uint64_t{1} << v;
  return bits;
}

std::uint64_t ParseField(const Field& f, const std::string& expr, bool& any) {
  std::uint64_t bits = 0;
  for (const std::string& part : Split(expr, ',')) bits |= ParseRange(f, part, any);
  // tm_wday runs from 0 to 6, so bit 7 would never match. "5-7" becomes bits 0, 5 and 6.
  if (f.max == 7 && (bits & (std::uint64_t{1} << 7)) != 0) bits = (bits & ~(std::uint64_t{1} << 7)) | 1;
  return bits;
}

std::vector<std::string> Fields(const std::string& expression) {
  std::istringstream in(expression);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

std::string_view Descriptor(const std::string& expression) {
  if (expression == "@yearly" || expression == "@annually") return "0 0 0 1 1 *";
  if (expression == "@monthly") return "0 0 0 1 * *";
  if (expression == "@weekly") return "0 0 0 * * 0";
  if (expression == "@daily" || expression == "@midnight") return "0 0 0 * * *";
  if (expression == "@hourly") return "0 0 * * * *";
  return {};
}

bool Has(std::uint64_t bits, int v) { return (bits >> v & 1) != 0; }

std::tm Local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Midnight of the first day after `tm`'s date that `bump` reaches (mday+1 or month+1).
std::time_t StartOf(std::tm tm, bool next_month) {
  if (next_month) {
    tm.tm_mon += 1;
    // Reset along with the month: January 31 moved on by a month alone would be normalized by
    // mktime into March, skipping February.
    tm.tm_mday = 1;
  } else {
    tm.tm_mday += 1;
  }
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // Lets mktime work out whether daylight saving applies on the new date instead of reusing the
  // old date's flag.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace

Schedule ParseSchedule(const std::string& expression) {
  std::string text = expression;
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) Fail("empty schedule expression");
  text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  Schedule s;
  if (text[0] == '@') {
    if (text.rfind("@every ", 0) == 0) {
      const std::string d = text.substr(7);
      json::Duration delay;
      try {
        delay = json::ParseDuration(d);
      } catch (const std::exception& e) {
        Fail("invalid duration in \"" + text + "\": " + e.what());
      }
      // Must come before the rounding below, which would turn a zero or negative delay into one
      // second.
      if (delay.count() <= 0) Fail("the delay of \"" + text + "\" must be positive");
      // Runs fall on whole seconds; a shorter delay means every second.
      s.every_ = std::max(std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(delay));
      return s;
    }
    const std::string_view expanded = Descriptor(text);
    if (expanded.empty()) Fail("unrecognized descriptor \"" + text + "\"");
    text = std::string(expanded);
  }
  const std::vector<std::string> fields = Fields(text);
  if (fields.size() != 6) {
    Fail("expected exactly 6 fields (seconds first), found " + std::to_string(fields.size()) + ": \"" + text + "\"");
  }
  // Receives the star flag of the four fields where it has no effect; only the two day fields keep
  // theirs.
  bool any = false;
  s.second_ = ParseField(kFields[0], fields[0], any);
  s.minute_ = ParseField(kFields[1], fields[1], any);
  s.hour_ = ParseField(kFields[2], fields[2], any);
  s.dom_ = ParseField(kFields[3], fields[3], s.dom_any_);
  s.month_ = ParseField(kFields[4], fields[4], any);
  s.dow_ = ParseField(kFields[5], fields[5], s.dow_any_);
  return s;
}

std::optional<TimePoint> Schedule::Next(TimePoint t) const {
  using std::chrono::seconds;
  // The next whole second strictly after t.
  const TimePoint floor = std::chrono::floor<seconds>(t);
  // Adding one makes the result strictly later than t: both 12:00:00 and 12:00:00.250 start the
  // search at 12:00:01.
  std::time_t cur = std::chrono::system_clock::to_time_t(floor) + 1;
  if (every_.count() > 0) return std::chrono::system_clock::from_time_t(cur - 1) + every_;

  const int year_limit = Local(cur).tm_year + 5;
  for (;;) {
    const std::tm tm = Local(cur);
    if (tm.tm_year > year_limit) return std::nullopt;
    if (!Has(month_, tm.tm_mon + 1)) {
      cur = StartOf(tm, true);
      continue;
    }
    const bool dom = Has(dom_, tm.tm_mday), dow = Has(dow_, tm.tm_wday);
    // A plain star has all its day bits set, so "and" leaves the decision to the other field. "1 *
    // MON" restricts both, so the 1st or a Monday will do.
    const bool day = (dom_any_ || dow_any_) ? (dom && dow) : (dom || dow);
    if (!day) {
      cur = StartOf(tm, false);
      continue;
    }
    // Within a day, step in absolute seconds so a clock change cannot send us back.
    if (!Has(hour_, tm.tm_hour)) {
      // Goes to the next full hour: at 12:34:56 this adds 3600 - 2040 - 56 = 1504 seconds, giving
      // 13:00:00. The loop then starts again at the month, as the move may have crossed midnight.
      cur += 3600 - tm.tm_min * 60 - tm.tm_sec;
      continue;
    }
    if (!Has(minute_, tm.tm_min)) {
      cur += 60 - tm.tm_sec;
      continue;
    }
    if (!Has(second_, tm.tm_sec)) {
      cur += 1;
      continue;
    }
    return std::chrono::system_clock::from_time_t(cur);
  }
}

}  // namespace service::cron
