/*
 * Compresses a finished reply body in memory, in a single pass, once the rest of the chain has
 * run. GzipMiddleware first puts the request to ShouldCompress, then looks at the reply, because
 * its type, its encoding and a possible upgrade are known only after Next. GzipCompress does the
 * zlib work and its result replaces the body.
 */
#include "service/web/middleware/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace service::web::middleware {

namespace {

bool ContainsFold(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (engine::EqualFold(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

// The extension of the path's last element, with its dot ("" for none).
std::string_view Extension(std::string_view path) {
  // Scans back from the end and stops at the last "/", so a dot in a directory name does not
  // count: "/v1.2/a" gives "", "/a.tar.gz" gives ".gz".
  for (std::size_t i = path.size(); i > 0; --i) {
    if (path[i - 1] == '/') break;
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

}  // namespace

std::string GzipCompress(std::string_view data, int level) {
  z_stream zs{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of its own wrapper.
  if (deflateInit2(&zs, level, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: deflateInit2 failed");
  }
  std::string out;
  // deflateBound needs the initialised stream; room for the worst case lets the single Z_FINISH
  // call below reach Z_STREAM_END.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t written = out.size() - zs.avail_out;
  // Frees the zlib state before the check of rc can throw.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
  out.resize(written);
  return out;
}

bool ShouldCompress(const RequestContext& c, const GZIP& cfg) {
  if (!ContainsFold(c.GetHeader("Accept-Encoding"), "gzip")) return false;
  if (ContainsFold(c.GetHeader("Connection"), "upgrade") || c.IsWebsocket()) return false;
  if (ContainsFold(c.GetHeader("Accept"), "text/event-stream")) return false;
  const std::string_view ext = Extension(c.Path());
  if (!ext.empty() && std::find(cfg.ExcludedExtentions.begin(), cfg.ExcludedExtentions.end(), ext) !=
                          cfg.ExcludedExtentions.end()) {
    return false;
  }
  for (const std::string& prefix : cfg.ExcludedPaths) {
    // Every path starts with an empty prefix, so one in the list would otherwise switch
    // compression off altogether.
    if (!prefix.empty() && c.Path().starts_with(prefix)) return false;
  }
  return true;
}

HandlerFunc GzipMiddleware(const GZIP& cfg) {
  return [cfg](RequestContext& c) {
    if (!ShouldCompress(c, cfg)) {
      c.Next();
      return;
    }
    c.Next();
    // A body that already carries an encoding would otherwise be encoded twice.
    if (c.Upgraded() || c.ResponseBody().empty() || c.HasResponseHeader("Content-Encoding")) return;
    if (ContainsFold(c.ResponseHeader("Content-Type"), "text/event-stream")) return;
    c.ResponseBody() = GzipCompress(c.ResponseBody(), Z_BEST_COMPRESSION);
    c.Header("Content-Encoding", "gzip");
    c.AddHeader("Vary", "Accept-Encoding");
  };
}

}  // namespace service::web::middleware
