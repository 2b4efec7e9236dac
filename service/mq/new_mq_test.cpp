/*
 * Checks which adapter a type name leads to and the addresses built from the broker sections.
 * FailureOf reduces a construction to its error text, so the tests recognise an adapter by the
 * message it fails with.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "service/fmtx/fmtx.h"
#include "service/mq/config.h"
#include "service/mq/mq.h"

namespace service::mq {
namespace {

std::string FailureOf(const std::string& type) {
  Config cfg;
  cfg.MQType = type;
  try {
    // A client that does get built is destroyed at the end of this statement.
    NewMQ(cfg);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(NewMQTest, UnknownTypesAreRefused) {
  // The name is matched whole: a trailing space or full-width letters, which upper-casing leaves
  // alone, make it unknown.
  for (const std::string type : {"", "RabbitMQ", "mqt", "MQTT ", "amqp", "ＭＱＴＴ"}) {
    EXPECT_EQ(FailureOf(type), service::fmtx::Sprintf("未知mq类型 %q (MQTT, KAFKA or RABBIT, in any case)", type));
  }
}

TEST(NewMQTest, KafkaAndRabbitInAnyCaseReachTheirAdapters) {
  // The sections are empty, so each adapter refuses them with its own text.
  EXPECT_EQ(FailureOf("kafka"), "kafka地址为空");
  EXPECT_EQ(FailureOf("Kafka"), "kafka地址为空");
  EXPECT_EQ(FailureOf("Rabbit").rfind("创建AMQP客户端错误: ", 0), 0u) << FailureOf("Rabbit");
  EXPECT_EQ(FailureOf("rabb\xC4\xB1t").rfind("创建AMQP客户端错误: ", 0), 0u) << "upper case of the dotless i is I";
}

TEST(ConfigTest, BrokerAddresses) {
  MQTT mqtt;
  mqtt.Host = "127.0.0.1";
  mqtt.Port = 1883;
  EXPECT_EQ(mqtt.DNS(), "tcp://127.0.0.1:1883");
  RabbitMQ rabbit;
  rabbit.Host = "mq.local";
  rabbit.Port = 5672;
  rabbit.Username = "u";
  rabbit.Password = "p";
  rabbit.VHost = "v";
  EXPECT_EQ(rabbit.DNS(), "amqp://u@mq.local:5672/v") << "no password in an address";
}

}  // namespace
}  // namespace service::mq
