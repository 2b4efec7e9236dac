// Printing a time by a layout in the reference-time notation: each element is
// written as it reads in the reference moment Mon Jan 2 15:04:05 MST 2006
// (offset -0700). Year 2006/06; month 01/1/Jan/January; day 02/2/_2; weekday
// Mon/Monday; hour 15/03/3; minute 04/4; second 05/5; PM/pm; fractions of a
// second "." or "," followed by 0s (that many digits) or 9s (trailing zeros
// dropped); zone MST (the zone's abbreviation, else its offset); offsets
// -0700, -07:00, -07, -070000, -07:00:00 and the Z forms (Z for UTC). Every
// other character prints as written. Pure, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "service/util/timex/timex.h"

namespace service::util::timex {

std::string FormatLayout(Time t, std::string_view layout, const Location& loc = Location::Local());

}  // namespace service::util::timex
