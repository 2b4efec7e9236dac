#include <stdexcept>
#include <string>
#include <string_view>

#include "service/fmtx/fmtx.h"
#include "service/mq/config.h"
#include "service/mq/mq.h"
#include "service/mq/kafka.h"
#include "service/mq/mqtt.h"
#include "service/mq/rabbit.h"

namespace service::mq {

namespace {

// Unicode upper-casing as far as it can reach the adapter names: ASCII, and
// the two letters whose upper case is an ASCII letter (dotless i, long s).
std::string UpperType(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (text.substr(i, 2) == "\xC4\xB1") {  // U+0131
      out.push_back('I');
      ++i;
    } else if (text.substr(i, 2) == "\xC5\xBF") {  // U+017F
      out.push_back('S');
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<MQ> NewMQ(const Config& cfg, const HandOffOptions& given) {
  HandOffOptions options = given;
  if (cfg.HandOffBytes > 0) options.QueueBytes = static_cast<std::size_t>(cfg.HandOffBytes);
  const std::string type = UpperType(cfg.MQType);
  if (type == "MQTT") return NewMQTTClient(cfg.MQTT, options);
  if (type == "KAFKA") {
    KafkaOptions kafka;
    static_cast<HandOffOptions&>(kafka) = options;
    return NewKafkaClient(cfg.Kafka, kafka);
  }
  if (type == "RABBIT") return NewRabbitClient(cfg.RabbitMQ, options);
  throw std::runtime_error(fmtx::Sprintf("未知mq类型 %q (MQTT, KAFKA or RABBIT, in any case)", cfg.MQType));
}

}  // namespace service::mq
