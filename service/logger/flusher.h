// The flusher: one thread that, once a second, has every registered count
// write what it holds back (the drop counts, the repeated log lines), so a
// count is logged within a second or so even when nothing follows it.
//
// Threads: Register and Unregister from any thread; Flush runs on the
// flusher's thread, one at a time, never after Unregister has returned.
#pragma once

namespace service::logger {

// Has every count write what it holds now, as the flusher does once a
// second (a test that awaits a count's line; the end of a run).
void FlushCounts();

namespace detail {

class Flushable {
 public:
  virtual void Flush() = 0;

 protected:
  ~Flushable() = default;
};

// Call Unregister in the destructor of the most derived class, before its
// members go.
void Register(Flushable* f);
void Unregister(Flushable* f);

}  // namespace detail
}  // namespace service::logger
