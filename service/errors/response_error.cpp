/*
 * Checks an error's own dynamic type without following causes; a null Error gives nullptr.
 */
#include "service/errors/response_error.h"

namespace service::errors {

const ResponseError* UnWrapResponse(const std::exception& err) noexcept {
  return dynamic_cast<const ResponseError*>(&err);
}

const ResponseError* UnWrapResponse(const Error& err) noexcept {
  return err ? UnWrapResponse(*err) : nullptr;
}

}  // namespace service::errors
