// The one publish/subscribe interface over the message brokers.
// Interface of a part not built yet: the adapters and their exact contracts
// come with the queue; the declarations below are what its users rely on.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"

namespace service::mq {

// Topic text, topic parts (split as the subscription asked), payload; the
// arguments are valid for the duration of the call only.
using Handler =
    std::function<void(std::string_view topic, const std::vector<std::string>& topicParams, std::string_view payload)>;

class MQ;

// Reconnect callback. Throwing from either ends the process.
class Callback {
 public:
  virtual ~Callback() = default;
  virtual void Connect(MQ& mq) = 0;
  virtual void Lost(MQ& mq) = 0;
};

// Closes its broker connection in its destructor (a close failure is logged).
class MQ {
 public:
  virtual ~MQ() = default;
  // Registers cb, which must outlive the adapter's use of it.
  virtual void Callback(mq::Callback& cb) = 0;
  virtual void Consume(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                       Handler handler) = 0;
  virtual void ConsumeCloseShare(const context::Context& ctx, const std::vector<std::string>& topicParams,
                                 int splitN, Handler handler) = 0;
  virtual void Publish(const context::Context& ctx, const std::vector<std::string>& topicParams,
                       std::string_view payload) = 0;
  virtual void UnSubscription(const context::Context& ctx, const std::vector<std::string>& topicParams) = 0;
};

}  // namespace service::mq
