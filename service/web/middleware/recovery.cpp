#include "service/web/middleware/recovery.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "service/errors/response_error.h"
#include "service/errors/stack.h"
#include "service/errors/throw_site.h"
#include "service/fmtx/fmtx.h"
#include "service/logger/logger.h"
#include "service/web/ginx/ginx.h"

namespace service::web::middleware {

namespace {

// The function name as the stack dump shows it: cut after its last "/" and
// then after its first ".", every "·" made ".".
std::string ShortName(std::string name) {
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (auto dot = name.find('.'); dot != std::string::npos) name.erase(0, dot + 1);
  static const std::string kMiddleDot = "\u00b7";
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    if (name.compare(i, kMiddleDot.size(), kMiddleDot) == 0) {
      out += '.';
      i += kMiddleDot.size();
    } else {
      out += name[i++];
    }
  }
  return out;
}

// Line `line` of file, blanks trimmed; "???" when the file or line is not
// there. Reads each file once per dump.
class SourceLines {
 public:
  // The debug info names a file relative to the build directory, which holds
  // the program's own directory: tried from there when it is not found here.
  static std::ifstream Open(const std::string& file) {
    std::ifstream in(file);
    if (in || file.starts_with("/")) return in;
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    for (int up = 0; up < 3 && !ec && !dir.empty(); ++up, dir = dir.parent_path()) {
      std::ifstream there(dir / file);
      if (there) return there;
    }
    return in;
  }

  std::string Line(const std::string& file, int line) {
    if (file.empty() || line <= 0) return "???";
    auto [it, fresh] = files_.try_emplace(file);
    if (fresh) {
      std::ifstream in = Open(file);
      for (std::string text; std::getline(in, text);) it->second.push_back(std::move(text));
    }
    const std::vector<std::string>& lines = it->second;
    if (static_cast<std::size_t>(line) > lines.size()) return "???";
    const std::string& text = lines[static_cast<std::size_t>(line) - 1];
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  }

 private:
  std::map<std::string, std::vector<std::string>> files_;
};

// Every frame as "%s:%d (0x%x)\n" (file, line, code address), then
// "\t%s: %s\n" (function, source line).
std::string Dump(const std::vector<errors::StackFrame>& frames) {
  SourceLines sources;
  std::string out;
  for (const errors::StackFrame& f : frames) {
    out += fmtx::Sprintf("%s:%d (0x%x)\n", f.File.empty() ? std::string("???") : f.File, f.Line,
                         static_cast<std::uint64_t>(f.Pc));
    out += fmtx::Sprintf("\t%s: %s\n", ShortName(f.Function), sources.Line(f.File, f.Line));
  }
  return out;
}

bool InRecovery(const errors::StackFrame& f) {
  return f.File.find("service/web/middleware/recovery.cpp") != std::string::npos ||
         f.Function.find("service::web::middleware::") != std::string::npos ||
         f.File.find("service/errors/") != std::string::npos;
}

// The frames from where the failure was raised: its throw site when this
// thread recorded it; else the stack recorded in its cause chain
// (errors::WithStack); else the recovery point's, past the recovery's own
// frames, which still shows the route the request took.
std::vector<errors::StackFrame> FramesOf(const std::exception& e) {
  std::vector<errors::StackFrame> thrown = errors::ThrowSiteOf(e);
  if (!thrown.empty()) return thrown;
  if (const auto* recorded = errors::As<errors::StackError>(e)) return recorded->Frames();
  const errors::Error here = errors::WithStack(errors::New(e.what()));
  const auto* stack = errors::As<errors::StackError>(*here);
  if (stack == nullptr) return {};
  std::vector<errors::StackFrame> frames = stack->Frames();
  std::size_t skip = 0;
  while (skip < frames.size() && InRecovery(frames[skip])) ++skip;
  frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(skip));
  return frames;
}

std::string StackOf(const std::exception& e) { return Dump(FramesOf(e)); }

void Recover(RequestContext& c, const std::exception& e) {
  logger::WithContext(c.RequestCtx()).WithField("stack", StackOf(e)).Errorf("[panic]: %v", std::string(e.what()));
  // The reply so far is dropped: the handler may have written half of one.
  c.ResponseBody().clear();
  for (const auto& h : std::vector<engine::HeaderField>(c.ResponseHeaders())) {
    if (engine::EqualFold(h.Name, "Content-Encoding") || engine::EqualFold(h.Name, "Vary")) c.DelHeader(h.Name);
  }
  ginx::ResError(c, errors::ErrInternalServer);
}

}  // namespace

HandlerFunc RecoveryMiddleware() {
  return [](RequestContext& c) {
    try {
      // Throws of the rest of the chain on this thread record their site.
      const errors::ThrowSiteScope scope;
      c.Next();
    } catch (const std::exception& e) {
      Recover(c, e);
    } catch (...) {
      Recover(c, std::runtime_error("unknown exception"));
    }
  };
}

}  // namespace service::web::middleware
