// BSON ObjectId texts for client ids: 4-byte big-endian Unix seconds, 5 bytes
// random per process, a 3-byte counter; 24 lowercase hexadecimal digits.
#pragma once

#include <string>

namespace service::mq {

std::string NewObjectIdHex();

}  // namespace service::mq
