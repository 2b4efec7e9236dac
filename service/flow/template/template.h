// Evaluation of the template texts inside a JSON-like value (a flow's query):
// every text is parsed and evaluated as a template, and "@#$" (how flow
// settings write "$") becomes "$" in every map key and text result.
#pragma once

#include <string>
#include <string_view>

#include "service/context/context.h"
#include "service/json/value.h"

namespace service::flow::template_ {

// A converted copy of config; config itself is never changed. ctx carries the
// expression context (service/flow/expr/context.h), whose Variables becomes
// `variables` and stays so after the call.
//   text:   the template's value; a text result with "@#$" replaced, any
//           other result as it is (not walked further);
//   list:   a new list, each element converted, in order;
//   object: a new object, each value converted, each key with "@#$"
//           replaced (two keys that become equal leave the later one in key
//           order);
//   other:  unchanged.
// Throws "解析模版[<text>]错误,<cause>" when a text does not parse and
// "处理模版[<text>]变量错误,<cause>" when it fails to evaluate (the cause kept
// for errors::Is); the first failure ends the conversion and passes through
// the enclosing lists and maps unchanged.
json::Value ConvertVariable(const context::Context& ctx, std::string_view variables, const json::Value& config);

// text with every "@#$" replaced by "$", found from the left without overlap
// and not searched again ("@#@#$$" gives "@#$$").
std::string ReplaceDollarMark(std::string_view text);

}  // namespace service::flow::template_
