// The message queue settings: the `MQ` section of the service configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "service/json/record.h"

namespace service::mq {

struct MQTT {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::uint64_t KeepAlive = 60;       // seconds; 0 means 60
  std::uint64_t ConnectTimeout = 20;  // seconds; 0 means 20
  std::uint64_t ProtocolVersion = 4;  // 3 = MQTT 3.1, 4 = MQTT 3.1.1; 0 means 4
  std::int64_t Qos = 0;               // not read: QoS 0 throughout
  bool Order = false;
  std::string ClientIdPrefix;
  std::string ServerName;  // share group of shared subscriptions
  bool EnableSubShare = false;

  // The broker address the adapter connects to.
  std::string DNS() const { return "tcp://" + Host + ":" + std::to_string(Port); }

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(MQTT, Host, "Host"), JSON_FIELD(MQTT, Port, "Port"),
                           JSON_FIELD(MQTT, Username, "Username"), JSON_FIELD(MQTT, Password, "Password"),
                           JSON_FIELD(MQTT, KeepAlive, "KeepAlive"),
                           JSON_FIELD(MQTT, ConnectTimeout, "ConnectTimeout"),
                           JSON_FIELD(MQTT, ProtocolVersion, "ProtocolVersion"), JSON_FIELD(MQTT, Qos, "Qos"),
                           JSON_FIELD(MQTT, Order, "Order"), JSON_FIELD(MQTT, ClientIdPrefix, "ClientIdPrefix"),
                           JSON_FIELD(MQTT, ServerName, "ServerName"),
                           JSON_FIELD(MQTT, EnableSubShare, "EnableSubShare"));
  }
};

struct RabbitMQ {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;  // not read: names come from the call context
  std::string Queue;

  // The broker address, for logs: the user name without the password (the
  // adapter logs in with the two fields, never through an address).
  std::string DNS() const {
    return "amqp://" + Username + "@" + Host + ":" + std::to_string(Port) + "/" + VHost;
  }

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(RabbitMQ, Host, "Host"), JSON_FIELD(RabbitMQ, Port, "Port"),
                           JSON_FIELD(RabbitMQ, Username, "Username"), JSON_FIELD(RabbitMQ, Password, "Password"),
                           JSON_FIELD(RabbitMQ, VHost, "VHost"), JSON_FIELD(RabbitMQ, Exchange, "Exchange"),
                           JSON_FIELD(RabbitMQ, Queue, "Queue"));
  }
};

struct Kafka {
  std::vector<std::string> Brokers;
  std::string Version;
  std::string GroupID;
  std::string ClientID;
  std::int64_t MaxOpenRequests = 0;  // 0 means 5
  std::string Balancer;              // empty means hash
  std::optional<std::int32_t> Partition;
  std::optional<bool> AutoCommit;  // absent means on

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Kafka, Brokers, "Brokers"), JSON_FIELD(Kafka, Version, "Version"),
                           JSON_FIELD(Kafka, GroupID, "GroupID"), JSON_FIELD(Kafka, ClientID, "ClientID"),
                           JSON_FIELD(Kafka, MaxOpenRequests, "MaxOpenRequests"),
                           JSON_FIELD(Kafka, Balancer, "Balancer"), JSON_FIELD(Kafka, Partition, "Partition"),
                           JSON_FIELD(Kafka, AutoCommit, "AutoCommit"));
  }
};

struct Config {
  std::string MQType;  // "MQTT", "KAFKA" or "RABBIT", any case
  mq::MQTT MQTT;
  mq::RabbitMQ RabbitMQ;
  mq::Kafka Kafka;
  // Bytes of received messages waiting for their handlers; 0 means 64 MiB.
  // Beyond it a message is dropped, counted and warned about (once a second).
  std::int64_t HandOffBytes = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Config, MQType, "MQType"), JSON_FIELD(Config, MQTT, "MQTT"),
                           JSON_FIELD(Config, RabbitMQ, "RabbitMQ"), JSON_FIELD(Config, Kafka, "Kafka"),
                           JSON_FIELD(Config, HandOffBytes, "HandOffBytes"));
  }
};

}  // namespace service::mq
