/*
 * Prints a time by walking a layout from left to right. FormatLayout converts the instant to civil
 * fields and an offset once, then repeatedly asks nextChunk for the next element, copies the
 * literal text before it, prints the element and cuts both off the layout. nextChunk alone decides
 * what counts as an element; the switch in FormatLayout decides how it looks. Nothing is kept
 * between calls.
 */
#include "service/util/timex/format.h"

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <ctime>

namespace service::util::timex {

namespace {

// The order matters in one place: FormatLayout tests for the Z forms with a range from kISO8601TZ
// to kISO8601ColonSecondsTZ, so those five must stay together and nothing else may come between
// them.
enum class Std {
  kNone,
  kLongMonth, kMonth, kNumMonth, kZeroMonth,
  kLongWeekDay, kWeekDay,
  kDay, kUnderDay, kZeroDay,
  kHour, kHour12, kZeroHour12,
  kMinute, kZeroMinute, kSecond, kZeroSecond,
  kLongYear, kYear, kPM, kpm, kTZ,
  kISO8601TZ, kISO8601SecondsTZ, kISO8601ShortTZ, kISO8601ColonTZ, kISO8601ColonSecondsTZ,
  kNumTZ, kNumSecondsTz, kNumShortTZ, kNumColonTZ, kNumColonSecondsTZ,
  kFrac0, kFrac9,
};

constexpr const char* kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kLongDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

bool startsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool isDigitAt(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The next element of layout: the literal before it, the element and its
// length (digits of a fraction in `digits`).
struct Chunk {
  std::size_t literal = 0;  // bytes of literal text before the element
  Std element = Std::kNone;
  std::size_t length = 0;
  // Leaves out the separator that length includes: ".000" has length 4 and digits 3.
  std::size_t digits = 0;
};

// The first position that matches wins, and at one position longer tokens are tried before their
// own prefixes. Without a match the whole text comes back as literal with kNone, which ends the
// caller's loop.
Chunk nextChunk(std::string_view l) {
  // substr cuts the token short at the end of the layout, so a partial token compares unequal
  // instead of reading past the end.
  auto at = [&](std::size_t i, std::string_view token) { return l.substr(i, token.size()) == token; };
  for (std::size_t i = 0; i < l.size(); ++i) {
    switch (l[i]) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return {i, Std::kLongMonth, 7};
          // Keeps words such as "Janet" literal. "January" also has a lower-case letter here and
          // must therefore be tested first.
          if (!startsWithLower(l.substr(i + 3))) return {i, Std::kMonth, 3};
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return {i, Std::kLongWeekDay, 6};
          if (!startsWithLower(l.substr(i + 3))) return {i, Std::kWeekDay, 3};
        }
        if (at(i, "MST")) return {i, Std::kTZ, 3};
        break;
      case '0':
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          // Indexed by the second digit less '1', which the condition above keeps within 0 to 5:
          // "03" picks index 2, the zero-padded 12-hour clock.
          static constexpr Std kZero[] = {Std::kZeroMonth, Std::kZeroDay, Std::kZeroHour12,
                                          Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          return {i, kZero[l[i + 1] - '1'], 2};
        }
        break;
      case '1':
        if (at(i, "15")) return {i, Std::kHour, 2};
        // A 1 not followed by 5 is the month even inside a longer number, so "10" prints the month
        // and then a literal 0.
        return {i, Std::kNumMonth, 1};
      case '2':
        if (at(i, "2006")) return {i, Std::kLongYear, 4};
        return {i, Std::kDay, 1};
      case '_':
        if (at(i, "_2")) {
          // "_2006" is a literal "_" and the year.
          if (at(i, "_2006")) return {i + 1, Std::kLongYear, 4};
          return {i, Std::kUnderDay, 2};
        }
        break;
      case '3': return {i, Std::kHour12, 1};
      case '4': return {i, Std::kMinute, 1};
      case '5': return {i, Std::kSecond, 1};
      case 'P':
        if (at(i, "PM")) return {i, Std::kPM, 2};
        break;
      case 'p':
        if (at(i, "pm")) return {i, Std::kpm, 2};
        break;
      case '-':
        // Longest form first: if "-07:00" were tried before this, "-07:00:00" would match it and
        // leave ":00" behind as literal text.
        if (at(i, "-07:00:00")) return {i, Std::kNumColonSecondsTZ, 9};
        if (at(i, "-070000")) return {i, Std::kNumSecondsTz, 7};
        if (at(i, "-07:00")) return {i, Std::kNumColonTZ, 6};
        if (at(i, "-0700")) return {i, Std::kNumTZ, 5};
        if (at(i, "-07")) return {i, Std::kNumShortTZ, 3};
        break;
      case 'Z':
        if (at(i, "Z07:00:00")) return {i, Std::kISO8601ColonSecondsTZ, 9};
        if (at(i, "Z070000")) return {i, Std::kISO8601SecondsTZ, 7};
        if (at(i, "Z07:00")) return {i, Std::kISO8601ColonTZ, 6};
        if (at(i, "Z0700")) return {i, Std::kISO8601TZ, 5};
        if (at(i, "Z07")) return {i, Std::kISO8601ShortTZ, 3};
        break;
      case '.':
      case ',':
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          const char d = l[i + 1];
          std::size_t j = i + 1;
          while (j < l.size() && l[j] == d) ++j;
          // Only a run of one digit kind that ends there is a fraction.
          if (!isDigitAt(l, j)) return {i, d == '0' ? Std::kFrac0 : Std::kFrac9, j - i, j - i - 1};
        }
        break;
      default:
        break;
    }
  }
  return {l.size(), Std::kNone, 0};
}

// The sign is written apart from the number, so width counts digits only: -5 with width 2 gives
// "-05". Width 0 means no padding.
void appendInt(std::string& out, std::int64_t v, int width) {
  char buf[32];
  if (v < 0) {
    out += '-';
    v = -v;
  }
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  out += buf;
}

// The zone's abbreviation: the local zone's at that instant, "UTC" for the
// fixed zone at offset zero; other fixed zones have none.
std::string zoneName(std::int64_t unix, const Location& loc, std::int64_t offset) {
  // An empty name is a valid answer here; it makes FormatLayout print the numeric offset instead.
  if (!loc.IsLocal()) return offset == 0 ? "UTC" : "";
  const std::time_t tt = static_cast<std::time_t>(unix);
  std::tm tm{};
  // localtime_r fills the caller's own struct, so threads do not share a buffer as they would with
  // localtime.
  if (localtime_r(&tt, &tm) == nullptr || tm.tm_zone == nullptr) return {};
  return tm.tm_zone;
}

}  // namespace

std::string FormatLayout(Time t, std::string_view layout, const Location& loc) {
  // floor rounds down for instants before 1970 as well: half a second before the epoch belongs to
  // second -1, where a plain cast would give 0.
  const std::int64_t unix = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const Civil c = ToCivil(t, loc);
  const std::int64_t offset = loc.OffsetAt(unix);
  std::string out;
  // Each round removes at least one character, because an element has a nonzero length, so the
  // loop ends.
  while (!layout.empty()) {
    const Chunk ch = nextChunk(layout);
    out.append(layout.substr(0, ch.literal));
    if (ch.element == Std::kNone) break;
    // Hours 0 and 12 both read 12, and 15 reads 3.
    const std::int64_t hour12 = c.Hour % 12 == 0 ? 12 : c.Hour % 12;
    switch (ch.element) {
      case Std::kLongMonth: out += kLongMonths[c.Month - 1]; break;
      case Std::kMonth: out.append(kLongMonths[c.Month - 1], 3); break;
      case Std::kNumMonth: appendInt(out, c.Month, 0); break;
      case Std::kZeroMonth: appendInt(out, c.Month, 2); break;
      case Std::kLongWeekDay: out += kLongDays[c.Weekday - 1]; break;
      case Std::kWeekDay: out.append(kLongDays[c.Weekday - 1], 3); break;
      case Std::kDay: appendInt(out, c.Day, 0); break;
      case Std::kUnderDay:
        if (c.Day < 10) out += ' ';
        appendInt(out, c.Day, 0);
        break;
      case Std::kZeroDay: appendInt(out, c.Day, 2); break;
      case Std::kHour: appendInt(out, c.Hour, 2); break;
      case Std::kHour12: appendInt(out, hour12, 0); break;
      case Std::kZeroHour12: appendInt(out, hour12, 2); break;
      case Std::kMinute: appendInt(out, c.Minute, 0); break;
      case Std::kZeroMinute: appendInt(out, c.Minute, 2); break;
      case Std::kSecond: appendInt(out, c.Second, 0); break;
      case Std::kZeroSecond: appendInt(out, c.Second, 2); break;
      case Std::kLongYear: appendInt(out, c.Year, 4); break;
      // The remainder of a negative year is negative in C++; adding 100 brings it back into 0 to
      // 99, so -1 gives 99.
      case Std::kYear: appendInt(out, ((c.Year % 100) + 100) % 100, 2); break;
      case Std::kPM: out += c.Hour >= 12 ? "PM" : "AM"; break;
      case Std::kpm: out += c.Hour >= 12 ? "pm" : "am"; break;
      case Std::kFrac0:
      case Std::kFrac9: {
        char digits[16];
        // Six padded digits and three zeros make nine decimals: 12300 microseconds become
        // "012300000". The leading zeros must be kept, as they carry the place value.
        std::snprintf(digits, sizeof digits, "%06lld000", static_cast<long long>(c.Microsecond));
        // Digits are cut off, not rounded: three of "012300000" give "012".
        std::string frac(digits, std::min<std::size_t>(ch.digits, 9));
        if (ch.digits > 9) frac.append(ch.digits - 9, '0');
        if (ch.element == Std::kFrac9) {
          while (!frac.empty() && frac.back() == '0') frac.pop_back();
          // With no digits left the separator goes too, so a whole second prints nothing for
          // ".999".
          if (frac.empty()) break;
        }
        // Taken from the layout so that a comma stays a comma. This relies on the layout still
        // being uncut at this point.
        out += layout[ch.literal];
        out += frac;
        break;
      }
      case Std::kTZ: {
        std::string name = zoneName(unix, loc, offset);
        if (!name.empty()) {
          out += name;
          break;
        }
        // A zone without a name prints like -0700: kTZ matches none of the flags below, which
        // leaves hours and minutes without a colon.
        [[fallthrough]];
      }
      default: {
        const bool iso = ch.element >= Std::kISO8601TZ && ch.element <= Std::kISO8601ColonSecondsTZ;
        if (iso && offset == 0) {
          out += 'Z';
          break;
        }
        const bool colon = ch.element == Std::kISO8601ColonTZ || ch.element == Std::kISO8601ColonSecondsTZ ||
                           ch.element == Std::kNumColonTZ || ch.element == Std::kNumColonSecondsTZ;
        const bool shortForm = ch.element == Std::kISO8601ShortTZ || ch.element == Std::kNumShortTZ;
        const bool seconds = ch.element == Std::kISO8601SecondsTZ || ch.element == Std::kISO8601ColonSecondsTZ ||
                             ch.element == Std::kNumSecondsTz || ch.element == Std::kNumColonSecondsTZ;
        // Splitting the absolute value keeps the parts positive: -19800 gives the sign '-', then 5
        // hours and 30 minutes.
        const std::int64_t abs = offset < 0 ? -offset : offset;
        out += offset < 0 ? '-' : '+';
        appendInt(out, abs / 3600, 2);
        if (!shortForm) {
          if (colon) out += ':';
          appendInt(out, abs / 60 % 60, 2);
        }
        if (seconds) {
          if (colon) out += ':';
          appendInt(out, abs % 60, 2);
        }
        break;
      }
    }
    layout.remove_prefix(ch.literal + ch.length);
  }
  return out;
}

}  // namespace service::util::timex
