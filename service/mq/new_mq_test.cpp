#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "service/mq/config.h"
#include "service/mq/mq.h"

namespace service::mq {
namespace {

std::string FailureOf(const std::string& type) {
  Config cfg;
  cfg.MQType = type;
  try {
    NewMQ(cfg);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(NewMQTest, UnknownTypesAreRefused) {
  for (const std::string type : {"", "RabbitMQ", "mqt", "MQTT ", "amqp", "ＭＱＴＴ"}) {
    EXPECT_EQ(FailureOf(type), "未知mq类型") << "MQType \"" << type << "\"";
  }
}

TEST(NewMQTest, AdaptersNotBuiltYetSaySo) {
  EXPECT_EQ(FailureOf("kafka"), "mq类型KAFKA尚未构建");
  EXPECT_EQ(FailureOf("Rabbit"), "mq类型RABBIT尚未构建");
  EXPECT_EQ(FailureOf("rabb\xC4\xB1t"), "mq类型RABBIT尚未构建") << "upper case of the dotless i is I";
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
  EXPECT_EQ(rabbit.DNS(), "amqp://u:p@mq.local:5672/v");
}

}  // namespace
}  // namespace service::mq
