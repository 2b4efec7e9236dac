/*
 * Formats bytes from std::random_device as dashed hex text, keeping no state between calls.
 */
#include "internal/app/api/delivery/request_id.h"

#include <iomanip>
#include <random>
#include <sstream>

namespace app::api {

std::string NewRequestID() {
  std::random_device rd;
  std::ostringstream out;
  out << std::hex << std::setfill('0');
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out << '-';
    // The stream drops the width after each number, so every byte sets it again: 10 gives "0a".
    out << std::setw(2) << (rd() & 0xff);
  }
  return out.str();
}

}  // namespace app::api
