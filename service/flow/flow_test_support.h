// What the tests of the template expression kinds share: a data-access
// stand-in, an expression context and the evaluation of a template with the
// kinds of this module.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "service/flow/expr/context.h"
#include "service/flow/expr/expr.h"
#include "service/flow/expression_kinds.h"
#include "service/interfaces/data_aquisition_client.h"
#include "service/json/value.h"

namespace service::flow::testing {

class NoData final : public interfaces::DataAquisitionClient {
 public:
  void QueryData(const context::Context&, const std::string&, const std::string&, const nlohmann::json&,
                 nlohmann::json&) override {
    throw std::logic_error("not used");
  }
};

// Parses text with this module's kinds and evaluates it over the variables.
inline json::Value Evaluate(std::string_view text, std::string variables,
                            interfaces::DataAquisitionClient* data = nullptr) {
  expr::Context ctx;
  ctx.Variables = std::move(variables);
  ctx.DataClient = data;
  expr::StoreContext(context::Background(), ctx);
  return expr::Parse(text, ExpressionKinds())->Call(ctx);
}

// The text of what fn throws, "(no error)" when it returns.
inline std::string What(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace service::flow::testing
