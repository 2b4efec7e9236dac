/*
 * Records spans and writes them out in batches on a background thread. Start derives a new span
 * from the one in the context and returns it with a context that carries it, so calls made with
 * that context become its children. Ending the span hands its data to the provider's queue, and
 * the batch thread passes queued spans to the exporter. A process-wide provider serves the free
 * Start function; without one, spans do nothing. Shutdown has to run for the last queued spans to
 * be written.
 */
#include "service/tr/tracer.h"

#include <openssl/rand.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "service/errors/errors.h"
#include "service/json/json.h"

namespace service::tr {
namespace {

// Bounds the memory used when the exporter falls behind: spans that end while this many wait are
// dropped.
constexpr std::size_t kMaxQueue = 2048;
constexpr std::size_t kMaxBatch = 512;

template <std::size_t N>
void RandomId(std::array<std::uint8_t, N>& id) {
  // Draws again on an all-zero result, since that value means "no id".
  do {
    if (RAND_bytes(id.data(), static_cast<int>(N)) != 1) throw std::runtime_error("random source failed");
  } while (id == std::array<std::uint8_t, N>{});
}

std::string Hex(const std::uint8_t* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0xF];
  }
  return out;
}

// RFC 3339 in UTC with nanoseconds.
std::string TimeText(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Whole seconds go through gmtime_r and the rest becomes the fraction: 1500000000 ns is 1 s and
  // 500000000 ns, printed as "1970-01-01T00:00:01.500000000Z".
  const std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(ns % 1000000000));
  return buf;
}

struct LineAttribute {
  std::string Key;
  std::string Value;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(LineAttribute, Key, "Key"), JSON_FIELD(LineAttribute, Value, "Value"));
  }
};

// One exported span as a line of JSON. ParentSpanID and Description are left out when empty, so a
// root span shows no parent.
struct Line {
  std::string Name;
  std::string TraceID;
  std::string SpanID;
  std::string ParentSpanID;
  std::string StartTime;
  std::string EndTime;
  std::vector<LineAttribute> Attributes;
  std::string Status;
  std::string Description;
  std::vector<LineAttribute> Resource;
  std::string SchemaURL;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        JSON_FIELD(Line, Name, "Name"), JSON_FIELD(Line, TraceID, "TraceID"), JSON_FIELD(Line, SpanID, "SpanID"),
        JSON_FIELD(Line, ParentSpanID, "ParentSpanID", json::kOmitEmpty), JSON_FIELD(Line, StartTime, "StartTime"),
        JSON_FIELD(Line, EndTime, "EndTime"), JSON_FIELD(Line, Attributes, "Attributes"),
        JSON_FIELD(Line, Status, "Status"), JSON_FIELD(Line, Description, "Description", json::kOmitEmpty),
        JSON_FIELD(Line, Resource, "Resource"), JSON_FIELD(Line, SchemaURL, "SchemaURL"));
  }
};

std::vector<LineAttribute> LineAttributes(const std::vector<Attribute>& attributes) {
  std::vector<LineAttribute> out;
  out.reserve(attributes.size());
  for (const Attribute& a : attributes) out.push_back({a.Key, a.Value});
  return out;
}

class StdoutExporter final : public Exporter {
 public:
  explicit StdoutExporter(std::FILE* out) : out_(out) {}
  void Export(const Resource& resource, const std::vector<SpanData>& spans) override {
    // The batch is gathered into one text, so it costs one write and one flush instead of one per
    // span.
    std::string text;
    for (const SpanData& s : spans) {
      const bool has_parent = s.Parent != SpanID{};
      Line line{s.Name,
                s.Context.TraceIdHex(),
                s.Context.SpanIdHex(),
                has_parent ? Hex(s.Parent.data(), s.Parent.size()) : std::string(),
                TimeText(s.StartTime),
                TimeText(s.EndTime),
                LineAttributes(s.Attributes),
                s.Error.empty() ? "Unset" : "Error",
                s.Error,
                LineAttributes(resource.Attributes),
                resource.SchemaURL};
      json::AppendMarshal(text, line);
      text += '\n';
    }
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
  }

 private:
  // Borrowed and not closed here; the stream must outlive the exporter.
  std::FILE* out_;
};

// Keeps keys unique: a known key gets the new value at its old position, a new one is appended.
// The scan is linear, which suits short lists.
void Put(std::vector<Attribute>& attributes, std::string key, std::string value) {
  for (Attribute& a : attributes) {
    if (a.Key == key) {
      a.Value = std::move(value);
      return;
    }
  }
  attributes.push_back({std::move(key), std::move(value)});
}

// Guards only the pointer below; the provider does its own locking.
std::mutex provider_mu;
std::shared_ptr<Provider> provider;

}  // namespace

Resource ServiceResource(const std::string& service_name) {
  Resource r;
  if (const char* env = std::getenv("OTEL_RESOURCE_ATTRIBUTES")) {
    std::string_view rest = env;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      // Without a comma the count is npos, which takes all that is left. "a=1,=2,b" yields only
      // a=1.
      const std::string_view pair = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;  // a malformed entry is skipped
      Put(r.Attributes, std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
    }
  }
  if (const char* name = std::getenv("OTEL_SERVICE_NAME"); name != nullptr && *name != '\0') {
    Put(r.Attributes, "service.name", name);
  }
  Put(r.Attributes, "service.name", service_name);
  Put(r.Attributes, "service.version", "4.0.0");
  r.SchemaURL = "https://opentelemetry.io/schemas/1.21.0";
  return r;
}

std::unique_ptr<Exporter> NewStdoutExporter(std::FILE* out) {
  if (out == nullptr) throw std::runtime_error("no output stream");
  return std::make_unique<StdoutExporter>(out);
}

// A span left by an early return or an exception is still ended and exported.
Span::~Span() { End(); }

void Span::SetAttribute(std::string key, std::string value) {
  // Without data there is nothing to record: the span was made without a provider or has already
  // ended.
  if (data_) Put(data_->Attributes, std::move(key), std::move(value));
}

void Span::SetError(std::string text) {
  if (data_) data_->Error = std::move(text);
}

void Span::End() {
  if (!data_ || !provider_) return;
  data_->EndTime = std::chrono::system_clock::now();
  // Moving data_ out leaves it null, so a second End, or the destructor after an explicit one,
  // does nothing.
  provider_->Finish(std::move(data_));
  // This may be the last share of the provider; its destructor then runs here and waits for the
  // queue to be written.
  provider_.reset();
}

// The reference points into the span's data while it is open, so copy it if it is needed after
// End.
const SpanContext& Span::Context() const {
  static const SpanContext none;
  return data_ ? data_->Context : none;
}

// The state shared with the batch thread. `mu` guards queue and stopping; resource, exporter and
// interval are set before the thread starts and then left alone.
struct Provider::Batch {
  Resource resource;
  std::unique_ptr<Exporter> exporter;
  std::chrono::milliseconds interval;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<SpanData> queue;
  bool stopping = false;
  std::thread thread;

  void Loop() {
    std::unique_lock lock(mu);
    for (;;) {
      // Wakes for a full batch, for a stop, or after the interval, when a partial batch is sent as
      // well.
      cv.wait_for(lock, interval, [&] { return stopping || queue.size() >= kMaxBatch; });
      while (!queue.empty()) {
        // With 1200 spans waiting, the rounds take 512, 512 and 176.
        const std::size_t n = std::min(queue.size(), kMaxBatch);
        std::vector<SpanData> spans(std::make_move_iterator(queue.begin()),
                                    std::make_move_iterator(queue.begin() + static_cast<std::ptrdiff_t>(n)));
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
        // Unlocked while exporting, so that ending a span does not wait for output. Spans added
        // meanwhile are seen when the loop checks the queue again.
        lock.unlock();
        exporter->Export(resource, spans);
        lock.lock();
      }
      // Checked only once the queue is empty, so spans accepted before the stop are still
      // exported.
      if (stopping) return;
    }
  }
};

Provider::Provider(Resource resource, std::unique_ptr<Exporter> exporter, std::chrono::milliseconds interval)
    : batch_(std::make_unique<Batch>()) {
  batch_->resource = std::move(resource);
  batch_->exporter = std::move(exporter);
  batch_->interval = interval;
  // Started last, because Loop reads the fields set above. The plain pointer holds because
  // Shutdown joins the thread before batch_ is freed.
  batch_->thread = std::thread([b = batch_.get()] { b->Loop(); });
}

Provider::~Provider() { Shutdown(); }

std::pair<context::Context, Span> Provider::Start(const context::Context& ctx, std::string name) {
  const SpanContext parent = SpanFromContext(ctx);
  TraceID trace = parent.TraceId();
  // A child keeps its parent's trace id; only a span without a trace above it starts a new one.
  if (!parent.HasTraceId()) RandomId(trace);
  SpanID id;
  RandomId(id);
  Span span;
  // Keeps the provider alive until the span ends. The provider must itself be owned by a
  // shared_ptr, or this throws.
  span.provider_ = shared_from_this();
  span.data_ = std::make_unique<SpanData>();
  span.data_->Name = std::move(name);
  span.data_->Context = SpanContext(trace, id);
  // All zero when the context carries no span, which the exporter takes as "no parent".
  span.data_->Parent = parent.SpanId();
  span.data_->StartTime = std::chrono::system_clock::now();
  context::Context derived = ContextWithSpan(ctx, span.data_->Context);
  return {std::move(derived), std::move(span)};
}

void Provider::Finish(std::unique_ptr<SpanData> span) {
  std::lock_guard lock(batch_->mu);
  if (batch_->stopping || batch_->queue.size() >= kMaxQueue) return;  // a full queue drops the span
  batch_->queue.push_back(std::move(*span));
  // Smaller amounts wait for the interval, which spares a wake-up for each span.
  if (batch_->queue.size() >= kMaxBatch) batch_->cv.notify_one();
}

// Stops taking spans, then waits until the queued ones are exported. Later calls return at once.
void Provider::Shutdown() {
  {
    // The lock must be released before the join, since Loop needs it to finish.
    std::lock_guard lock(batch_->mu);
    if (batch_->stopping) return;
    batch_->stopping = true;
  }
  batch_->cv.notify_one();
  if (batch_->thread.joinable()) batch_->thread.join();
}

void SetProvider(std::shared_ptr<Provider> p) {
  std::lock_guard lock(provider_mu);
  provider = std::move(p);
}

// Returns a share, so a provider replaced meanwhile stays alive for the caller using it.
std::shared_ptr<Provider> GetProvider() {
  std::lock_guard lock(provider_mu);
  return provider;
}

// Without a provider the context comes back unchanged with an inert span, so callers need no check
// of their own.
std::pair<context::Context, Span> Start(const context::Context& ctx, std::string name) {
  if (auto p = GetProvider()) return p->Start(ctx, std::move(name));
  return {ctx, Span()};
}

// Installs the provider for the process and returns the function that flushes and stops it. The
// provider stays installed after that, but drops the spans that end later.
std::function<void()> InitStdoutExporter(const std::string& service_name) {
  std::unique_ptr<Exporter> exporter;
  try {
    exporter = NewStdoutExporter(stdout);
  } catch (...) {
    errors::Throw(errors::Errorf("failed to create tr stdout exporter: %w", errors::CurrentError()));
  }
  auto p = std::make_shared<Provider>(ServiceResource(service_name), std::move(exporter));
  SetProvider(p);
  return [p] { p->Shutdown(); };
}

}  // namespace service::tr
