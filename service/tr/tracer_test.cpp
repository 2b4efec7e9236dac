/*
 * Drives the tracer end to end: spans started through a Provider are read back either from an
 * in-memory exporter or from JSON text in a temporary file. Both of those tests set an hour-long
 * batch interval, so Shutdown is what writes the spans and no test has to wait. The other two
 * cover starting without a provider and building the resource from the environment.
 */
#include "service/tr/tracer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "service/json/json.h"
#include "service/json/value.h"

namespace service::tr {
namespace {

// Keeps exported spans in memory. The lock is needed because Export runs on the provider's batch
// thread while the test thread reads.
class Recorder : public Exporter {
 public:
  void Export(const Resource& resource, const std::vector<SpanData>& spans) override {
    std::lock_guard lock(mu_);
    last_resource_ = resource;
    spans_.insert(spans_.end(), spans.begin(), spans.end());
  }
  std::vector<SpanData> Spans() {
    std::lock_guard lock(mu_);
    return spans_;
  }

 private:
  std::mutex mu_;
  Resource last_resource_;
  std::vector<SpanData> spans_;
};

// Returns the first match, so an environment entry placed ahead of the service's own would show.
// The marker keeps a missing key apart from an empty value.
std::string Lookup(const std::vector<Attribute>& attributes, const std::string& key) {
  for (const Attribute& a : attributes)
    if (a.Key == key) return a.Value;
  return "<absent>";
}

TEST(Provider, ChildSpansShareTheTraceAndShutdownFlushes) {
  auto recorder = std::make_unique<Recorder>();
  // The provider takes ownership below, so this pointer is valid only while it keeps the exporter.
  Recorder* rec = recorder.get();
  // A long interval: only Shutdown can have written the spans.
  auto provider = std::make_shared<Provider>(ServiceResource("core"), std::move(recorder), std::chrono::hours(1));
  SpanContext parent_ctx;
  SpanContext child_ctx;
  {
    // parent has no End call: leaving the scope ends it, after child, which is why "query" comes
    // first in the batch and "request" second.
    auto [ctx, parent] = provider->Start(context::Background(), "request");
    auto [child_ctx_value, child] = provider->Start(ctx, "query");
    parent_ctx = parent.Context();
    child_ctx = SpanFromContext(child_ctx_value);
    child.SetError("timeout");
    child.End();
    child.End();  // once only
  }
  EXPECT_TRUE(parent_ctx.IsValid());
  EXPECT_EQ(child_ctx.TraceId(), parent_ctx.TraceId());
  EXPECT_NE(child_ctx.SpanId(), parent_ctx.SpanId());
  EXPECT_TRUE(rec->Spans().empty());

  provider->Shutdown();
  provider->Shutdown();
  const auto spans = rec->Spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].Name, "query");
  EXPECT_EQ(spans[0].Parent, parent_ctx.SpanId());
  EXPECT_EQ(spans[0].Error, "timeout");
  EXPECT_EQ(spans[1].Name, "request");
  EXPECT_EQ(spans[1].Parent, SpanID{});
}

TEST(Provider, WithoutAProviderNothingIsRecorded) {
  SetProvider(nullptr);
  auto [ctx, span] = Start(context::Background(), "x");
  EXPECT_FALSE(span.Context().IsValid());
  EXPECT_FALSE(SpanFromContext(ctx).IsValid());
}

TEST(Resource, ServiceNameAndVersionTakePrecedenceOverTheEnvironment) {
  // The entry without '=' must be skipped, and both service names given here must lose to the
  // argument.
  setenv("OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=test,service.name=other,bad", 1);
  setenv("OTEL_SERVICE_NAME", "env-name", 1);
  const Resource r = ServiceResource("core");
  // Cleared before the checks so that later tests in this process do not see them.
  unsetenv("OTEL_RESOURCE_ATTRIBUTES");
  unsetenv("OTEL_SERVICE_NAME");
  EXPECT_EQ(Lookup(r.Attributes, "service.name"), "core");
  EXPECT_EQ(Lookup(r.Attributes, "service.version"), "4.0.0");
  EXPECT_EQ(Lookup(r.Attributes, "deployment.environment"), "test");
  EXPECT_EQ(Lookup(r.Attributes, "bad"), "<absent>");
  EXPECT_EQ(r.SchemaURL, "https://opentelemetry.io/schemas/1.21.0");
}

TEST(StdoutExporter, WritesOneJsonObjectALine) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  auto provider = std::make_shared<Provider>(ServiceResource("core"), NewStdoutExporter(out), std::chrono::hours(1));
  SpanContext sc;
  {
    auto [ctx, span] = provider->Start(context::Background(), "request");
    span.SetAttribute("http.route", "/core/ws/:type");
    sc = span.Context();
  }
  provider->Shutdown();
  // The stream was just written to, so it must be repositioned before it can be read.
  std::rewind(out);
  char buf[4096];
  const std::size_t n = std::fread(buf, 1, sizeof buf, out);
  std::fclose(out);
  std::string text(buf, n);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  json::Value line;
  json::Unmarshal(text, line);
  EXPECT_EQ(line["Name"], "request");
  EXPECT_EQ(line["TraceID"], sc.TraceIdHex());
  EXPECT_EQ(line["SpanID"], sc.SpanIdHex());
  EXPECT_EQ(line["Status"], "Unset");
  EXPECT_EQ(line["Attributes"][0]["Value"], "/core/ws/:type");
}

}  // namespace
}  // namespace service::tr
