// The W3C baggage of a call: name-value members that travel with the trace
// context from call to call ("baggage" header or metadata entry,
// "name=value,name2=value2", values percent-encoded).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "service/context/context.h"

namespace service::tr {

// The members in order, values decoded; a member's properties (";prop") are
// not told apart: they are part of its value.
using Baggage = std::vector<std::pair<std::string, std::string>>;

context::Context ContextWithBaggage(const context::Context& ctx, Baggage baggage);
// The baggage ctx carries; empty when none.
Baggage BaggageFromContext(const context::Context& ctx);

// The header value: members joined by ",", each "name=value" with the value
// percent-encoded where W3C baggage needs it; "" for no members.
std::string BaggageHeader(const Baggage& baggage);
// The members of a header value; malformed members are dropped.
Baggage ParseBaggage(const std::string& header);

}  // namespace service::tr
