// The event source: an MQTT publisher on libmosquitto (its own network thread).
#pragma once

#include <memory>
#include <string>

struct mosquitto;

namespace bench::push {

class Publisher {
 public:
  // Connects to host:port and waits up to 10 s for the broker's answer;
  // throws std::runtime_error when it does not come.
  Publisher(const std::string& host, int port, int qos);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Queues one message for the network thread; false when libmosquitto refuses it.
  bool Publish(const std::string& topic, const std::string& payload);

 private:
  struct State;
  std::unique_ptr<State> state_;
  mosquitto* mosq_ = nullptr;
  int qos_ = 0;
};

}  // namespace bench::push
