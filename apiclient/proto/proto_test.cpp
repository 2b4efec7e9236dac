/*
 * Pins the wire contract of the generated protobuf messages and client stubs without opening a
 * connection. The message tests write expected bytes as spaced hex text: Bytes turns that text
 * into parser input, and Hex turns serialized output into the same notation for comparison. Sample
 * rows pair such text with a factory for the message it encodes. The descriptor tests read
 * services, methods and messages from protobuf's generated pool, and the stub test compares path
 * constants with literals. No test depends on another having run.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "algorithm/algorithm.stubs.h"
#include "api/api.pb.h"
#include "core/core.stubs.h"
#include "dataService/ds.stubs.h"
#include "driver/driver.stubs.h"
#include "engine/engine.stubs.h"
#include "flow/flow.stubs.h"
#include "live/live.stubs.h"
#include "quelt/quelt.stubs.h"
#include "report/report.stubs.h"
#include "warning/warning.stubs.h"

namespace {

namespace pb = google::protobuf;

// Gives two uppercase digits per byte with one space between bytes. Expected strings must follow
// this notation exactly, because they are compared as text. Empty input gives an empty string.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that 0xC8 yields the indexes 12 and 8; a negative signed char would index before
  // the start of digits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Inverse of Hex: "C8 01" becomes the bytes 0xC8 and 0x01. Each byte needs both digits, because
// the index moves on by two however many characters std::stoi used.
std::string Bytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

// Holds a factory instead of a message because the vector copies its rows from an initializer
// list, and a unique_ptr cannot be copied.
struct Sample {
  std::string name;
  std::function<std::unique_ptr<pb::Message>()> build;
  std::string hex;
};

// M must be named at the call, since it cannot be deduced from a lambda; the lambda's auto& then
// binds to M&.
template <class M>
std::function<std::unique_ptr<pb::Message>()> Build(std::function<void(M&)> fill) {
  // Captured by value, because the parameter is gone by the time the factory runs.
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return std::unique_ptr<pb::Message>(std::move(m));
  };
}

// Each field starts with a tag, field number * 8 + wire type: 0A is field 1 with a length (8 + 2),
// 22 is field 4 (32 + 2), 38 is field 7 as a varint (56 + 0). The value 200 takes two bytes, low
// seven bits first: C8 01 is 72 + 1 * 128. Fields set to their zero value add no bytes, as the
// api.Response row shows.
TEST(ProtocolMessages, SampleMessagesEncodeAndDecodeToTheirBytes) {
  const std::vector<Sample> samples = {
      {"core.QueryDataRequest carries query as field 2",
       Build<core::QueryDataRequest>([](auto& m) { m.set_table("t"), m.set_query("{}"); }), "0A 01 74 12 02 7B 7D"},
      {"core.MultiUpdateDataRequest without query",
       Build<core::MultiUpdateDataRequest>([](auto& m) { m.set_table("t"), m.set_data("[]"); }),
       "0A 01 74 1A 02 5B 5D"},
      {"core.GetDataDeviceRequest with only id", Build<core::GetDataDeviceRequest>([](auto& m) { m.set_id("d"); }),
       "22 01 64"},
      {"dataService.ProxyResponse http_code is field 7",
       Build<dataService::ProxyResponse>([](auto& m) { m.set_status(true), m.set_http_code(200); }),
       "08 01 38 C8 01"},
      {"warning.QueryWarningRequest with archive",
       Build<warning::QueryWarningRequest>([](auto& m) { m.set_query("{}"), m.set_archive("a"); }),
       "0A 02 7B 7D 12 01 61"},
      {"warning.QueryWarningRequest without archive",
       Build<warning::QueryWarningRequest>([](auto& m) { m.set_query("{}"); }), "0A 02 7B 7D"},
      {"warning.GetOrDeleteWarningRequest without archive",
       Build<warning::GetOrDeleteWarningRequest>([](auto& m) { m.set_id("w"); }), "0A 01 77"},
      {"api.GetOrDeleteRequest", Build<api::GetOrDeleteRequest>([](auto& m) { m.set_id("w"); }), "0A 01 77"},
      {"driver.Request carries data as field 4",
       Build<driver::Request>([](auto& m) { m.set_project("p"), m.set_data("x"); }), "0A 01 70 22 01 78"},
      {"driver.BatchRunRequest repeats id",
       Build<driver::BatchRunRequest>([](auto& m) {
         // A repeated string writes its tag and length again for each element, in the order added:
         // 1A 01 61, then 1A 01 62.
         m.set_request("r1"), m.set_tableid("t"), m.add_id("a"), m.add_id("b");
       }),
       "0A 02 72 31 12 01 74 1A 01 61 1A 01 62"},
      {"driver.BatchRunRequest without ids",
       Build<driver::BatchRunRequest>([](auto& m) { m.set_request("r1"), m.set_tableid("t"); }),
       "0A 02 72 31 12 01 74"},
      {"algorithm.RunRequest", Build<algorithm::RunRequest>([](auto& m) { m.set_request("r1"), m.set_data("x"); }),
       "0A 02 72 31 12 01 78"},
      {"engine.RunRequest with only projectId", Build<engine::RunRequest>([](auto& m) { m.set_projectid("p"); }),
       "0A 01 70"},
      {"api.EmptyRequest", Build<api::EmptyRequest>([](auto&) {}), ""},
      {"api.Response of zero values",
       Build<api::Response>([](auto& m) { m.set_status(false), m.set_code(0), m.set_info(""), m.set_result(""); }),
       ""},
      {"core.LoginUserRequest sent empty", Build<core::LoginUserRequest>([](auto&) {}), ""},
  };
  for (const Sample& sample : samples) {
    SCOPED_TRACE(sample.name);
    std::unique_ptr<pb::Message> built = sample.build();
    EXPECT_EQ(Hex(built->SerializeAsString()), sample.hex);
    // New makes an empty message of built's concrete type, which the loop knows only as
    // pb::Message; the caller owns it.
    std::unique_ptr<pb::Message> parsed(built->New());
    // Parses the literal, not the bytes just serialized, so matching mistakes in encoder and
    // decoder cannot cancel out. A failure here ends the test and skips the remaining rows.
    ASSERT_TRUE(parsed->ParseFromString(Bytes(sample.hex)));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*built, *parsed)) << parsed->ShortDebugString();
  }
}

TEST(ProtocolMessages, AbsentRepliesReadAsZeroValues) {
  const api::Response& none = api::Response::default_instance();
  EXPECT_FALSE(none.status());
  EXPECT_EQ(none.code(), 0);
  EXPECT_EQ(none.info(), "");
  EXPECT_EQ(none.detail(), "");
  EXPECT_EQ(none.result(), "");
  EXPECT_EQ(none.count(), 0);
}

// The bytes 12 01 6D hold only field 2, the text "m". The missing code reads as the enum's zero
// value, so Schema or Health does not prove that a code was sent.
TEST(ProtocolMessages, ErrorWithoutCodeReadsAsTheFirstArea) {
  driver::Error driver_error;
  ASSERT_TRUE(driver_error.ParseFromString(Bytes("12 01 6D")));
  EXPECT_EQ(driver_error.code(), driver::Error::Schema);
  EXPECT_EQ(driver_error.message(), "m");
  algorithm::Error algorithm_error;
  ASSERT_TRUE(algorithm_error.ParseFromString(Bytes("12 01 6D")));
  EXPECT_EQ(algorithm_error.code(), algorithm::Error::Health);
  // Names need their own check, because renaming an enum value leaves the wire bytes unchanged.
  EXPECT_EQ(algorithm::Error::ErrorCode_Name(algorithm::Error::Run), "Run");
  EXPECT_EQ(driver::HealthCheckResponse::ServingStatus_Name(driver::HealthCheckResponse::NOT_SERVING), "NOT_SERVING");
}

// Proto3 enums are open: a number without a name is stored, printed as a number and written back.
// In "08 07", 08 is field 1 as a varint and 07 the value.
TEST(ProtocolMessages, EnumsKeepNumbersOutsideTheirList) {
  // The unique_ptr makes this type move-only, hence the plain array below; a vector could not copy
  // such rows from a braced list.
  struct Case {
    std::string name;
    std::unique_ptr<pb::Message> message;
    std::string hex;
    std::string text;
  };
  Case cases[] = {
      {"driver status 7", std::make_unique<driver::HealthCheckResponse>(), "08 07", "status: 7"},
      {"algorithm status 9", std::make_unique<algorithm::HealthCheckResponse>(), "08 09", "status: 9"},
      {"engine status 4", std::make_unique<engine::HealthCheckResponse>(), "08 04", "status: 4"},
      {"driver error code 12", std::make_unique<driver::Error>(), "08 0C 12 01 6D", "code: 12 message: \"m\""},
      {"engine extension error code 5", std::make_unique<engine::ExtensionError>(), "08 05", "code: 5"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.message->ParseFromString(Bytes(c.hex)));
    EXPECT_EQ(c.message->ShortDebugString(), c.text);
    EXPECT_EQ(Hex(c.message->SerializeAsString()), c.hex);
  }
  driver::HealthCheckResponse health;
  ASSERT_TRUE(health.ParseFromString(Bytes("08 07")));
  EXPECT_EQ(static_cast<int>(health.status()), 7);
}

TEST(ProtocolMessages, UnknownFieldsSurviveARoundTrip) {
  // engine.DebugRequest has no field 4; api.Response no field 9.
  const std::string debug = Bytes("0A 01 70 12 01 66 1A 01 65 22 01 7A 2A 01 6A 32 01 63");
  engine::DebugRequest request;
  ASSERT_TRUE(request.ParseFromString(debug));
  EXPECT_EQ(request.projectid(), "p");
  EXPECT_EQ(request.elementjob(), "j");
  EXPECT_EQ(request.config(), "c");
  // The leftover is 22 01 7A, field 4 holding "z"; the fields after it in the input were still
  // read.
  EXPECT_EQ(request.GetReflection()->GetUnknownFields(request).field_count(), 1);
  // Unknown fields are sent on after the known ones.
  EXPECT_EQ(Hex(request.SerializeAsString()), "0A 01 70 12 01 66 1A 01 65 2A 01 6A 32 01 63 22 01 7A");

  // Field 9 (4A is 9 * 8 + 2, then length 3 and "new") comes before field 5 (2A) here.
  const std::string reply = Bytes("08 01 4A 03 6E 65 77 2A 02 7B 7D");
  api::Response response;
  ASSERT_TRUE(response.ParseFromString(reply));
  EXPECT_TRUE(response.status());
  EXPECT_EQ(response.result(), "{}");
  api::Response copy;
  ASSERT_TRUE(copy.ParseFromString(response.SerializeAsString()));
  EXPECT_EQ(copy.GetReflection()->GetUnknownFields(copy).field_count(), 1);
  // Compared with the first serialization, not with reply: writing moves field 9 behind field 5,
  // so the order differs from the input once and then stays the same.
  EXPECT_EQ(Hex(copy.SerializeAsString()), Hex(response.SerializeAsString()));
}

// Adding or removing a service or method in one of these proto files requires changing this table.
// The pool describes the generated code linked into the program, so no proto file is read at run
// time.
TEST(ProtocolDescriptors, FilesAndMethodCounts) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  const std::map<std::string, std::map<std::string, int>> files = {
      {"core/core.proto",
       {{"core.AppService", 3}, {"core.LogService", 3}, {"core.UserService", 7}, {"core.TableSchemaService", 12},
        {"core.TableDataService", 23}, {"core.TableRecordService", 6}, {"core.MessageService", 2},
        {"core.DashboardService", 2}, {"core.DataQueryService", 3}, {"core.RoleService", 3},
        {"core.CatalogService", 2}, {"core.DeptService", 2}, {"core.SettingService", 1},
        {"core.SystemVariableService", 6}, {"core.BackupService", 8}, {"core.TaskManagerService", 6}}},
      {"quelt/quelt.proto", {{"quelt.UserService", 1}, {"quelt.ProjectService", 7}, {"quelt.SettingService", 1}}},
      {"dataService/ds.proto",
       {{"dataService.DataGroupService", 8}, {"dataService.DataInterfaceService", 8}, {"dataService.DataService", 1}}},
      {"driver/driver.proto", {{"driver.DriverService", 15}}},
      {"engine/engine.proto",
       {{"engine.EngineService", 3}, {"engine.PluginService", 3}, {"engine.ExtensionService", 3}}},
      {"flow/flow.proto",
       {{"flow.FlowTaskService", 8}, {"flow.FlowService", 6}, {"flow.FlowTriggerRecordService", 1}}},
      {"live/live.proto", {{"live.LiveService", 1}}},
      {"report/report.proto", {{"report.ReportService", 7}, {"report.ReportCopyService", 5}}},
      {"warning/warning.proto", {{"warning.WarnService", 4}, {"warning.RuleService", 5}}},
      {"algorithm/algorithm.proto", {{"algorithm.AlgorithmService", 4}}},
  };
  int core_methods = 0;
  for (const auto& [name, services] : files) {
    SCOPED_TRACE(name);
    const pb::FileDescriptor* file = pool->FindFileByName(name);
    ASSERT_NE(file, nullptr);
    // Equal counts, together with finding each service by full name below, prove that the two sets
    // match with nothing missing or extra.
    ASSERT_EQ(file->service_count(), static_cast<int>(services.size()));
    for (int i = 0; i < file->service_count(); ++i) {
      const pb::ServiceDescriptor* service = file->service(i);
      // Has to be an ASSERT, because services.at throws for a missing key.
      ASSERT_TRUE(services.contains(service->full_name())) << service->full_name();
      EXPECT_EQ(service->method_count(), services.at(service->full_name())) << service->full_name();
      if (file->package() == "core") core_methods += service->method_count();
    }
  }
  // The sum of the core rows above, so a changed method count there must be changed here too.
  EXPECT_EQ(core_methods, 89);
  // Counts top-level messages only; nested ones do not show in these numbers.
  EXPECT_EQ(pool->FindFileByName("api/api.proto")->message_type_count(), 10);
  EXPECT_EQ(pool->FindFileByName("core/core.proto")->message_type_count(), 11);
  EXPECT_EQ(pool->FindFileByName("driver/driver.proto")->message_type_count(), 21);
  EXPECT_EQ(pool->FindFileByName("algorithm/algorithm.proto")->message_type_count(), 8);
  EXPECT_EQ(pool->FindMessageTypeByName("dataService.ProxyResponse")->FindFieldByName("http_code")->json_name(),
            "httpCode");
}

TEST(ProtocolDescriptors, StreamKinds) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  // Gives "c" for client streaming, "s" for server streaming, "cs" for both and "" for a unary
  // call. Both names must exist, because the lookups return null for unknown ones.
  auto kind = [&](const std::string& service, const std::string& method) {
    const pb::MethodDescriptor* m = pool->FindServiceByName(service)->FindMethodByName(method);
    return std::string(m->client_streaming() ? "c" : "") + (m->server_streaming() ? "s" : "");
  };
  EXPECT_EQ(kind("core.BackupService", "Upload"), "c");
  EXPECT_EQ(kind("core.BackupService", "Download"), "s");
  int driver_streams = 0;
  const pb::ServiceDescriptor* driver = pool->FindServiceByName("driver.DriverService");
  for (int i = 0; i < driver->method_count(); ++i) {
    if (kind("driver.DriverService", driver->method(i)->name()) == "cs") ++driver_streams;
  }
  EXPECT_EQ(driver_streams, 7);
  EXPECT_EQ(kind("algorithm.AlgorithmService", "RunStream"), "cs");
  EXPECT_EQ(kind("engine.PluginService", "Register"), "cs");
  EXPECT_EQ(kind("engine.EngineService", "Run"), "");
  EXPECT_EQ(pool->FindServiceByName("engine.EngineService")->FindMethodByName("Resume")->output_type()->full_name(),
            "google.protobuf.Empty");
}

// These strings go out as the call's path, in the form "/package.Service/Method", so a wrong
// letter would reach no method on the server. STREQ compares the characters, not the pointers.
TEST(ProtocolStubs, MethodPaths) {
  EXPECT_STREQ(core::TableSchemaServiceClient::kQueryPath, "/core.TableSchemaService/Query");
  EXPECT_STREQ(core::TableDataServiceClient::kGetWarningFilterIDsPath, "/core.TableDataService/GetWarningFilterIDs");
  EXPECT_STREQ(core::BackupServiceClient::kDownloadPath, "/core.BackupService/Download");
  EXPECT_STREQ(quelt::UserServiceClient::kGetTokenPath, "/quelt.UserService/GetToken");
  EXPECT_STREQ(quelt::ProjectServiceClient::kQueryAvailablePath, "/quelt.ProjectService/QueryAvailable");
  EXPECT_STREQ(dataService::DataServiceClient::kProxyPath, "/dataService.DataService/Proxy");
  EXPECT_STREQ(engine::EngineServiceClient::kRunPath, "/engine.EngineService/Run");
  EXPECT_STREQ(flow::FlowTaskServiceClient::kUpdateFilterPath, "/flow.FlowTaskService/UpdateFilter");
  EXPECT_STREQ(live::LiveServiceClient::kCreatePath, "/live.LiveService/Create");
  EXPECT_STREQ(report::ReportCopyServiceClient::kBatchCreatePath, "/report.ReportCopyService/BatchCreate");
  EXPECT_STREQ(warning::WarnServiceClient::kQueryPath, "/warning.WarnService/Query");
  EXPECT_STREQ(driver::DriverServiceClient::kBatchCommandPath, "/driver.DriverService/BatchCommand");
  EXPECT_STREQ(algorithm::AlgorithmServiceClient::kRunPath, "/algorithm.AlgorithmService/Run");
  EXPECT_STREQ(engine::PluginServiceClient::kDebugStreamPath, "/engine.PluginService/DebugStream");
}

}  // namespace
