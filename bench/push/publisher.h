// The event source: an MQTT publisher on libmosquitto (its own network thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct mosquitto;

namespace bench::push {

class Publisher {
 public:
  // Connects to host:port as client `id` and waits up to 10 s for the
  // broker's answer; throws std::runtime_error when it does not come.
  Publisher(const std::string& host, int port, int qos, const std::string& id);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Queues one message for the network thread; false when libmosquitto refuses it.
  bool Publish(const std::string& topic, const std::string& payload);

  // Messages the network thread has written to the socket (QoS 0) or the
  // broker has acknowledged (QoS 1, 2), and the steady clock of the latest:
  // the rate that reached the broker, not the rate of Publish calls.
  std::uint64_t Sent() const;
  std::int64_t LastSentNs() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  mosquitto* mosq_ = nullptr;
  int qos_ = 0;
};

}  // namespace bench::push
