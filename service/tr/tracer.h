// A small tracer: spans with trace and span ids carried in the call context,
// finished spans batched and written by an exporter (standard output: one JSON
// object a line). One provider is installed for the process at start-up;
// without one, spans cost nothing and record nothing.
//
// Threads: Start and Span::End may be called from any thread; the batch is
// written by the processor's own thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/context/context.h"
#include "service/tr/span_context.h"

namespace service::tr {

struct Attribute {
  std::string Key;
  std::string Value;
};

// What a finished span records.
struct SpanData {
  std::string Name;
  SpanContext Context;
  SpanID Parent{};
  std::chrono::system_clock::time_point StartTime;
  std::chrono::system_clock::time_point EndTime;
  std::vector<Attribute> Attributes;
  std::string Error;  // empty: the span ended without error
};

// The service a provider's spans belong to.
struct Resource {
  std::vector<Attribute> Attributes;
  std::string SchemaURL;
};

// The resource of this service: the standard environment settings
// (OTEL_RESOURCE_ATTRIBUTES "k=v,k2=v2", OTEL_SERVICE_NAME), then
// "service.name" = service_name and "service.version" = "4.0.0", which take
// precedence; the schema is the semantic conventions 1.21.0.
Resource ServiceResource(const std::string& service_name);

class Exporter {
 public:
  virtual ~Exporter() = default;
  virtual void Export(const Resource& resource, const std::vector<SpanData>& spans) = 0;
};

// Writes each span as one JSON line to out (standard output by default).
std::unique_ptr<Exporter> NewStdoutExporter(std::FILE* out = stdout);

class Provider;

// A started span; End records it (once). Moving is cheap; a default-constructed
// span records nothing.
class Span {
 public:
  Span() = default;
  Span(Span&&) noexcept = default;
  Span& operator=(Span&&) noexcept = default;
  ~Span();

  void SetAttribute(std::string key, std::string value);
  void SetError(std::string text);
  void End();
  const SpanContext& Context() const;

 private:
  friend class Provider;
  std::shared_ptr<Provider> provider_;
  std::unique_ptr<SpanData> data_;
};

// Owns the exporter and the batch. Shutdown flushes what is queued, stops the
// batch thread and is safe to call more than once.
class Provider : public std::enable_shared_from_this<Provider> {
 public:
  Provider(Resource resource, std::unique_ptr<Exporter> exporter,
           std::chrono::milliseconds interval = std::chrono::seconds(5));
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // A span under the span that ctx carries (a new trace when it carries
  // none), and ctx with the new span in it.
  std::pair<context::Context, Span> Start(const context::Context& ctx, std::string name);
  void Shutdown();

 private:
  friend class Span;
  void Finish(std::unique_ptr<SpanData> span);

  struct Batch;
  std::unique_ptr<Batch> batch_;
};

// The process-wide provider (none until InitStdoutExporter installs one).
void SetProvider(std::shared_ptr<Provider> provider);
std::shared_ptr<Provider> GetProvider();

// Starts a span with the process-wide provider; without one, ctx is returned
// unchanged with a span that records nothing.
std::pair<context::Context, Span> Start(const context::Context& ctx, std::string name);

// Installs a provider that batches spans to standard output and returns its
// shutdown. Throws "failed to create tr stdout exporter: <cause>" when the
// exporter cannot be made.
std::function<void()> InitStdoutExporter(const std::string& service_name);

}  // namespace service::tr
