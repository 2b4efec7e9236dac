// The handlers of the kinds that come later: each logs its message at debug
// level and drops it. A kind that lands removes its stub here and brings its
// handler in a file of its own.
#include <string>
#include <vector>

#include "internal/app/api/websocket_service.h"
#include "service/logger/logger.h"

namespace app::api {

namespace logger = service::logger;

void WebsocketService::NotYet(const char* kind, const std::vector<std::string>& topicNameList) {
  std::string topic;
  for (const std::string& p : topicNameList) {
    if (!topic.empty()) topic += '/';
    topic += p;
  }
  logger::Debugf("%s: handler not built yet, message on %s dropped", std::string(kind), topic);
}

// The kinds that come later: logged and dropped until their handlers land.
void WebsocketService::recDataHandle(int, const std::vector<std::string>& t, const std::string&) {
  NotYet("data", t);
}
void WebsocketService::recWarnHandle(int, const std::vector<std::string>& t, const std::string&) {
  NotYet("warning", t);
}
void WebsocketService::recNodeHandle(int, const std::vector<std::string>& t, const std::string&) {
  NotYet("tabledata", t);
}
void WebsocketService::handlerPermission(int, const std::vector<std::string>& t, const std::string&) {
  NotYet("apipermission", t);
}
void WebsocketService::recWarnConfirmHandleHandle(int, const std::vector<std::string>& t, const std::string&) {
  NotYet("warnConfirmHandleDetail", t);
}

}  // namespace app::api
