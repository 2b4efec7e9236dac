/*
 * Builds one log line in one of three forms by appending to the caller's string, which is not
 * cleared first. AppendLine writes time, level and message, then the fields through either the
 * text or the JSON helpers. The text helpers quote a key or value only when NeedsQuoting says so;
 * the JSON ones use the JSON writer's escaping. No state is kept between calls.
 */
#include "service/logger/line_format.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "service/json/writer.h"
#include "service/util/strconv/strconv.h"

namespace service::logger::detail {
namespace {

namespace strconv = util::strconv;

constexpr char kHex[] = "0123456789abcdef";

// Covers only spaces beyond ASCII; both callers deal with bytes below 0x80 before they ask.
bool IsSpaceRune(char32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// Printable in the sense of Go's unicode.IsPrint, close enough for log lines:
// the blank is the only printable space; controls and invisible format
// characters are not printable. (Its ranges differ from strconv::IsPrint's
// in a few rare format and non-character code points, hence its own quoting.)
bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  // The first test takes out the controls from 0x80 on and the no-break space; 0xAD is the soft
  // hyphen.
  if (r <= 0xA0 || r == 0xAD || IsSpaceRune(r)) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F))
    return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  // Private-use characters count as not printable, as does everything from 0xF0000 up.
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  return true;
}

// Writes exactly the given number of digits, highest first: 0x1F with two digits takes shifts 4
// and 0 and gives 1f. Bits above those digits are dropped, so the caller picks a count that fits.
void AppendHexEscape(std::string& out, char kind, std::uint32_t v, int digits) {
  out += '\\';
  out += kind;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Returns false and leaves the output alone for a finite number, which the caller then writes
// itself.
bool AppendNonFinite(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "NaN";
  } else if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
  } else {
    return false;
  }
  return true;
}

void AppendLevel(std::string& out, Level level) {
  switch (level) {
    case Level::Debug: out += "DEBUG"; break;
    case Level::Info: out += "INFO"; break;
    case Level::Warn: out += "WARN"; break;
    case Level::Error: out += "ERROR"; break;
  }
}

// Holds for 0 to 99 only: 7 gives 07.
void AppendTwo(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// 2006-01-02T15:04:05.000+07:00 (Z for UTC), or 2006/01/02 15:04:05 when plain.
void AppendTime(std::string& out, std::chrono::system_clock::time_point time, bool plain) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the milliseconds at 0 to 999 before 1970 too: half a
  // second before the epoch is second -1 and 500 ms.
  const auto ms = floor<milliseconds>(time);
  const auto whole = floor<seconds>(ms);
  const std::time_t secs = system_clock::to_time_t(whole);
  const auto millis = static_cast<int>((ms - whole).count());
  std::tm tm{};
  // The reentrant call fills a local tm, so threads that format lines at the same time share no
  // buffer.
  localtime_r(&secs, &tm);
  char buf[64];
  if (plain) {
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    out += buf;
    return;
  }
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  out += buf;
  // tm_gmtoff is in seconds east of UTC: 19800 becomes 330 minutes and is written +05:30. The sign
  // is written before abs removes it.
  long offset = tm.tm_gmtoff / 60;
  if (offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  offset = std::abs(offset);
  AppendTwo(out, static_cast<int>(offset / 60));
  out += ':';
  AppendTwo(out, static_cast<int>(offset % 60));
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out += s;
  }
}

void AppendTextValue(std::string& out, const FieldValue& v) {
  switch (v.kind) {
    case FieldValue::Kind::Text:
    // JSON text counts as plain text here, so {"a":1} is quoted and its inner quotes are escaped.
    case FieldValue::Kind::Json: AppendTextString(out, v.text); break;
    case FieldValue::Kind::Int: out += std::to_string(v.i); break;
    case FieldValue::Kind::Uint: out += std::to_string(v.u); break;
    case FieldValue::Kind::Float: AppendFloat(out, v.f); break;
    case FieldValue::Kind::Bool: out += v.b ? "true" : "false"; break;
  }
}

void AppendJsonValue(std::string& out, const FieldValue& v) {
  switch (v.kind) {
    case FieldValue::Kind::Text: AppendJsonString(out, v.text); break;
    // Goes in unescaped, as a nested value, so the text must already be valid JSON, as
    // JsonFieldValue makes it.
    case FieldValue::Kind::Json: out += v.text; break;
    case FieldValue::Kind::Int: out += std::to_string(v.i); break;
    case FieldValue::Kind::Uint: out += std::to_string(v.u); break;
    case FieldValue::Kind::Float:
      // JSON has no number for NaN or the infinities, so they are written as strings, "NaN" or
      // "+Inf"; a bare word would make the line unparsable.
      if (std::isfinite(v.f)) {
        AppendJsonFloat(out, v.f);
      } else {
        out += '"';
        AppendNonFinite(out, v.f);
        out += '"';
      }
      break;
    case FieldValue::Kind::Bool: out += v.b ? "true" : "false"; break;
  }
}

void AppendTextFields(std::string& out, const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    out += ' ';
    AppendTextString(out, f.key);
    out += '=';
    AppendTextValue(out, f.value);
  }
}

// Each field brings its own leading comma, so a member must already stand before the first; in
// AppendLine that is msg. An empty list adds nothing.
void AppendJsonFields(std::string& out, const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    out += ',';
    AppendJsonString(out, f.key);
    out += ':';
    AppendJsonValue(out, f.value);
  }
}

}  // namespace

bool NeedsQuoting(std::string_view s) {
  // An empty value is written as "", so that the key is visibly followed by something.
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // These bytes would blur where a key or value ends. A backslash alone does not force quotes:
      // C:\x stays bare.
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      ++i;
      continue;
    }
    auto [r, n] = strconv::DecodeRune(s.substr(i));
    // A length of 1 marks an invalid byte; a real U+FFFD in the text takes three bytes and stays
    // as it is.
    if ((r == strconv::kRuneError && n == 1) || IsSpaceRune(r) || !IsPrintRune(r)) return true;
    i += n;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = strconv::DecodeRune(s.substr(i));
    // Tested first because U+FFFD itself counts as printable: the raw byte is written, 0xFF as
    // \xff, so the log shows what was really there. Quote and backslash also come before the
    // printable test, which would copy them unescaped.
    if (r == strconv::kRuneError && n == 1) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            AppendHexEscape(out, 'x', r, 2);
          } else if (r < 0x10000) {
            AppendHexEscape(out, 'u', r, 4);
          } else {
            AppendHexEscape(out, 'U', r, 8);
          }
      }
    }
    i += n;
  }
  out += '"';
}

// HTML escaping is off, so <, > and & stay readable in the log.
void AppendJsonString(std::string& out, std::string_view s) { json::AppendQuoted(out, s, false); }

void AppendFloat(std::string& out, double f) { strconv::AppendFloat(out, f, 'g', -1, 64); }

void AppendJsonFloat(std::string& out, double f) {
  // json::AppendFloat throws on NaN and the infinities, so they are caught first and written as
  // bare words; AppendJsonValue adds the quotes for them itself.
  if (!AppendNonFinite(out, f)) json::AppendFloat(out, f);
}

// line_fields may be null; when given, its fields follow those in fields.
void AppendLine(std::string& out, Form form, std::chrono::system_clock::time_point time, Level level,
                std::string_view message, const std::vector<Field>& fields,
                const std::vector<Field>* line_fields) {
  switch (form) {
    case Form::Plain:
      AppendTime(out, time, true);
      out += ' ';
      AppendLevel(out, level);
      out += ' ';
      // The plain form takes the message as it is, newlines included; only its fields are quoted
      // where needed.
      out += message;
      AppendTextFields(out, fields);
      if (line_fields) AppendTextFields(out, *line_fields);
      break;
    case Form::Text:
      out += "time=";
      AppendTime(out, time, false);
      out += " level=";
      AppendLevel(out, level);
      out += " msg=";
      AppendTextString(out, message);
      AppendTextFields(out, fields);
      if (line_fields) AppendTextFields(out, *line_fields);
      break;
    case Form::Json:
      // Time and level go in without escaping because they consist only of digits, punctuation and
      // fixed words.
      out += "{\"time\":\"";
      AppendTime(out, time, false);
      out += "\",\"level\":\"";
      AppendLevel(out, level);
      out += "\",\"msg\":";
      AppendJsonString(out, message);
      AppendJsonFields(out, fields);
      if (line_fields) AppendJsonFields(out, *line_fields);
      out += '}';
      break;
  }
  out += '\n';
}

}  // namespace service::logger::detail
