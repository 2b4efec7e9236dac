// The one test double of the queue interface: it accepts every call and
// delivers nothing. Tests that need a broker use the real one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/mq/mq.h"

namespace tests::support {

class NullMQ : public service::mq::MQ {
 public:
  void Callback(service::mq::Callback&) override {}
  void Consume(const service::context::Context&, const std::vector<std::string>&, int,
               service::mq::Handler) override {}
  void ConsumeCloseShare(const service::context::Context&, const std::vector<std::string>&, int,
                         service::mq::Handler) override {}
  void Publish(const service::context::Context&, const std::vector<std::string>&, std::string_view) override {}
  void UnSubscription(const service::context::Context&, const std::vector<std::string>&) override {}
};

}  // namespace tests::support
