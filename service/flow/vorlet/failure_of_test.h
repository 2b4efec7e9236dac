// The error that a run of the script runtime fails with, for its tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "service/errors/response_error.h"

namespace service::flow::vorlet {

inline errors::ResponseError FailureOf(const std::function<void()>& run, const std::string& what) {
  try {
    run();
  } catch (const errors::ResponseError& e) {
    return e;
  }
  ADD_FAILURE() << "no error from: " << what;
  return {};
}

}  // namespace service::flow::vorlet
