// Expands one service's operation list (apiclient/operations/*.def) into its
// rows, the function that lists them and the Client methods that run them;
// client.h expands the same lists into the declarations. A service's source
// includes this once, inside namespace apiclient after its holder functions,
// with:
//   APICLIENT_OPERATIONS_FILE  the list, "apiclient/operations/<service>.def"
//   APICLIENT_OPERATIONS_ROWS  the name of the op:: function that lists the rows
//
// An entry of a list is one of
//   APICLIENT_OPERATION(Name, Return, Family, (parameters), (arguments), row...)
//   APICLIENT_ROW(Name, Family, row...)
// Name is the Client method and the row's name; Return is void, std::int64_t
// (the reply's count) or std::string (the result bytes); (parameters) are the
// method's after the context, a default written APICLIENT_DEFAULT(value);
// (arguments) are the designated members of the family's argument record
// (ArgsOf in operation.h), which takes only what the family sends; row... is
// the rest of the Operation after its name and family. APICLIENT_ROW is a row
// whose method is written by hand in the service's source.
//
// No include guard: it is meant to be included once per source.

#ifndef APICLIENT_OPERATIONS_FILE
#error "APICLIENT_OPERATIONS_FILE names the operation list"
#endif

namespace {

using op::Decode;
using op::Request;
using op::Step;

#define APICLIENT_OPERATION(Name, Return, F, Parameters, Arguments, ...) \
  const op::Operation k##Name{#Name, op::Family::F, __VA_ARGS__};
#define APICLIENT_ROW(Name, F, ...) const op::Operation k##Name{#Name, op::Family::F, __VA_ARGS__};
#include APICLIENT_OPERATIONS_FILE
#undef APICLIENT_OPERATION
#undef APICLIENT_ROW

}  // namespace

namespace op {
const std::vector<const Operation*>& APICLIENT_OPERATIONS_ROWS() {
#define APICLIENT_OPERATION(Name, ...) &k##Name,
#define APICLIENT_ROW(Name, ...) &k##Name,
  static const std::vector<const Operation*> rows{
#include APICLIENT_OPERATIONS_FILE
  };
#undef APICLIENT_OPERATION
#undef APICLIENT_ROW
  return rows;
}
}  // namespace op

#define APICLIENT_DEFAULT(value)
#define APICLIENT_OPERATION(Name, Return, F, Parameters, Arguments, ...)                                             \
  Return Client::Name(const Context& ctx, APICLIENT_UNPAREN Parameters) const {                                      \
    return op::Result<Return>(op::Run(*this, k##Name, ctx, op::ArgsOf<op::Family::F>{APICLIENT_UNPAREN Arguments})); \
  }
#define APICLIENT_ROW(...)
#include APICLIENT_OPERATIONS_FILE
#undef APICLIENT_OPERATION
#undef APICLIENT_ROW
#undef APICLIENT_DEFAULT

#undef APICLIENT_OPERATIONS_FILE
#undef APICLIENT_OPERATIONS_ROWS
