/*
 * Carries baggage in a call context and converts it to and from its header text. On the way out
 * values are percent-encoded, so a comma inside a value cannot be taken for a separator; on the
 * way in the header is split first and decoded afterwards. Names are written as they are, without
 * encoding.
 */
#include "service/tr/baggage.h"

#include <cctype>
#include <cstdio>

namespace service::tr {

namespace {

const context::Key kBaggage{"tr.baggage"};

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  // A non-blank character exists here, so the second search finds one too: " a b " has them at 1
  // and 3, giving "a b".
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// baggage-octet: printable ASCII but blank, '"', ',', ';', '\\'; '%' is
// encoded too.
bool Plain(unsigned char c) {
  return c > 0x20 && c < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\' && c != '%';
}

std::string Encode(const std::string& value) {
  std::string out;
  for (unsigned char c : value) {
    if (Plain(c)) {
      out += static_cast<char>(c);
    } else {
      // Room for "%", two digits and the closing zero: a comma becomes "%2C".
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string Decode(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A "%" without two hexadecimal digits after it is kept as text, so "100%" stays "100%".
    if (value[i] == '%' && i + 2 < value.size() + 0 && std::isxdigit(static_cast<unsigned char>(value[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
      out += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

}  // namespace

context::Context ContextWithBaggage(const context::Context& ctx, Baggage baggage) {
  return ctx.WithValue(kBaggage, std::move(baggage));
}

Baggage BaggageFromContext(const context::Context& ctx) {
  const Baggage* b = ctx.Get<Baggage>(kBaggage);
  return b ? *b : Baggage{};
}

std::string BaggageHeader(const Baggage& baggage) {
  std::string out;
  for (const auto& [name, value] : baggage) {
    // A member without a name is left out, as ParseBaggage would drop it anyway.
    if (name.empty()) continue;
    if (!out.empty()) out += ',';
    out += name + "=" + Encode(value);
  }
  return out;
}

Baggage ParseBaggage(const std::string& header) {
  Baggage out;
  std::size_t start = 0;
  // The last member sets start to size + 1, which ends the loop. An empty header makes one pass
  // and yields nothing.
  while (start <= header.size()) {
    std::size_t comma = header.find(',', start);
    if (comma == std::string::npos) comma = header.size();
    const std::string member = header.substr(start, comma - start);
    start = comma + 1;
    // Only the first "=" splits, so "k=a=b" gives the value "a=b".
    const auto eq = member.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = Trim(member.substr(0, eq));
    if (name.empty()) continue;
    // Trimming comes before decoding, so blanks encoded as "%20" survive. Repeated names are kept,
    // in order.
    out.emplace_back(name, Decode(Trim(member.substr(eq + 1))));
  }
  return out;
}

}  // namespace service::tr
