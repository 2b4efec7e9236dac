// The event source: an MQTT publisher on libmosquitto (its own network thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// A plain subscriber of the broker beside the server: when each message of
// its topics reached a client of the broker itself, by the message's id
// (the payload's first "id" text up to any padding '.' after it, as the
// load tool's events carry it).
class PlainSubscriber {
 public:
  // Connects and subscribes (QoS 0); throws std::runtime_error when the
  // broker does not answer within 10 s.
  PlainSubscriber(const std::string& host, int port, const std::string& id, const std::vector<std::string>& topics);
  ~PlainSubscriber();
  PlainSubscriber(const PlainSubscriber&) = delete;
  PlainSubscriber& operator=(const PlainSubscriber&) = delete;

  // The steady clock (ns) at which the message of `id` arrived; 0 when it has not.
  std::int64_t ArrivedNs(const std::string& id) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  mosquitto* mosq_ = nullptr;
};

}  // namespace bench::push
