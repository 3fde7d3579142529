#include "webapi/middlewares.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include "util/ascii.hpp"
#include "util/mutex.hpp"
#include "webapi/front.hpp"

namespace kestor::webapi {
namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool IsAllowedMethod(const std::string& method) {
  static const char* kAllowed[] = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
  const std::string m = AsciiUpper(method);
  return std::any_of(std::begin(kAllowed), std::end(kAllowed), [&](const char* a) { return m == a; });
}

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  // Keys with characters outside the header-name alphabet are left as they are.
  if (key.empty() ||
      !std::all_of(key.begin(), key.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); })) {
    return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (auto& c : out) {
    c = upper ? AsciiUpper(c) : AsciiLower(c);
    upper = c == '-';
  }
  return out;
}

Middleware AllowOriginMiddleware(std::vector<std::string> origins) {
  auto list = std::make_shared<const std::vector<std::string>>(std::move(origins));
  return [list](Handler next) -> Handler {
    return [next = std::move(next), list](Request& req, Response& res) {
      const auto& origins = *list;
      const std::string origin = req.get_header_value("Origin");
      const bool has_origin = req.has_header("Origin");
      // Without a list every origin is let in by "*", which a browser never combines with
      // credentials; with one, only a listed origin is let in, named back, with credentials.
      const bool allowed = origins.empty() || std::any_of(origins.begin(), origins.end(), [&](const std::string& o) {
                             return AsciiEqualFold(o, origin);
                           });
      auto allow_origin = [&] {
        if (origins.empty()) {
          SetHeader(res, "Access-Control-Allow-Origin", "*");
        } else {
          SetHeader(res, "Access-Control-Allow-Origin", origin);
          SetHeader(res, "Access-Control-Allow-Credentials", "true");
        }
      };
      const std::string requested = req.get_header_value("Access-Control-Request-Method");
      if (req.method == "OPTIONS" && !requested.empty() && has_origin) {
        AddHeader(res, "Vary", "Origin");
        AddHeader(res, "Vary", "Access-Control-Request-Method");
        AddHeader(res, "Vary", "Access-Control-Request-Headers");
        if (allowed && IsAllowedMethod(requested)) {
          allow_origin();
          SetHeader(res, "Access-Control-Allow-Methods", AsciiUpper(requested));
          // The requested header names, split at commas and blanks, canonical capitalisation.
          std::string names;
          const std::string list = req.get_header_value("Access-Control-Request-Headers");
          std::size_t i = 0;
          while (i < list.size()) {
            while (i < list.size() && (list[i] == ',' || list[i] == ' ')) ++i;
            std::size_t j = i;
            while (j < list.size() && list[j] != ',' && list[j] != ' ') ++j;
            if (j > i) {
              if (!names.empty()) names += ", ";
              names += CanonicalHeaderKey(std::string_view(list).substr(i, j - i));
            }
            i = j;
          }
          if (!names.empty()) SetHeader(res, "Access-Control-Allow-Headers", names);
          SetHeader(res, "Access-Control-Max-Age", "300");
        }
        res.status = 200;
        res.body.clear();
        return;
      }
      AddHeader(res, "Vary", "Origin");
      if (has_origin && allowed && IsAllowedMethod(req.method)) allow_origin();
      next(req, res);
    };
  };
}

Middleware NoCacheMiddleware() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      for (const char* h :
           {"ETag", "If-Modified-Since", "If-Match", "If-None-Match", "If-Range", "If-Unmodified-Since"}) {
        req.headers.erase(h);
      }
      SetHeader(res, "Expires", "Thu, 01 Jan 1970 00:00:00 GMT");
      SetHeader(res, "Cache-Control", "no-cache, no-store, no-transform, must-revalidate, private, max-age=0");
      SetHeader(res, "Pragma", "no-cache");
      SetHeader(res, "X-Accel-Expires", "0");
      next(req, res);
    };
  };
}

Middleware MimeTypeMiddleware() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      const std::string path = AsciiLower(req.path);
      if (EndsWith(path, ".js")) {
        SetHeader(res, "Content-Type", "text/javascript");
      } else if (EndsWith(path, ".css")) {
        SetHeader(res, "Content-Type", "text/css");
      } else if (EndsWith(path, ".woff2")) {
        SetHeader(res, "Content-Type", "font/woff2");
      }
      next(req, res);
    };
  };
}

std::string ContentTypeFor(std::string_view path, std::string_view data) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
  };
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    if (auto it = kTypes.find(AsciiLower(std::string(path.substr(dot)))); it != kTypes.end()) return it->second;
  }
  // No known extension: text when the start holds no control bytes other than blanks.
  const auto head = data.substr(0, 512);
  const bool binary = std::any_of(head.begin(), head.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 && u != '\n' && u != '\r' && u != '\t' && u != '\f';
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

namespace {

// Whether answers of this type are worth compressing (text, scripts, JSON, XML, SVG).
bool Compressible(std::string_view type) {
  return (type.starts_with("text/") && !type.starts_with("text/event-stream")) ||
         type.find("javascript") != std::string_view::npos || type.find("json") != std::string_view::npos ||
         type.find("xml") != std::string_view::npos;
}

// Whether the client's Accept-Encoding list takes gzip (not with q=0).
bool AcceptsGzip(std::string_view list) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const auto semi = item.find(';');
    std::string_view name = item.substr(0, semi);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!AsciiEqualFold(name, "gzip")) continue;
    if (semi == std::string_view::npos) return true;
    std::string params(item.substr(semi + 1));
    std::erase(params, ' ');
    return !(params.starts_with("q=0") && params.find_first_not_of("q=0.", 0) == std::string::npos);
  }
  return false;
}

// The gzip form of `data` (bytes that live as long as the process), made on first use and kept
// as long as the process too (as the HTTP library did, also when that is not smaller); empty when
// it could not be made. Thread-safe.
std::string_view GzipOnce(std::string_view data) {
  static Mutex mu;
  static std::map<std::pair<const char*, std::size_t>, std::string> made;  // by the data's place
  MutexLock lock(mu);
  auto [it, added] = made.try_emplace({data.data(), data.size()});
  if (!added) return it->second;
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc == Z_STREAM_END) it->second = std::move(out);
  return it->second;
}

}  // namespace

Handler StaticFilesHandler(std::span<const EmbeddedFile> files) {
  std::map<std::string, std::string_view, std::less<>> table;
  for (const auto& f : files) table.emplace(std::string(f.path), f.data);
  return [table = std::move(table)](Request& req, Response& res) {
    std::string name = req.path;
    if (name.empty() || name == "/") name = "/index.html";
    const auto it = table.find(std::string_view(name).substr(1));
    if (it == table.end()) {
      NotFound(req, res);
      return;
    }
    if (!res.has_header("Content-Type")) SetHeader(res, "Content-Type", ContentTypeFor(name, it->second));
    SetHeader(res, "Accept-Ranges", "bytes");
    // Byte ranges count in the file's own bytes: a ranged answer is never compressed.
    if (!req.ranges.empty()) {
      req.headers.erase("Accept-Encoding");
      res.status = 206;
      res.body.assign(it->second);
      return;
    }
    // The file is compressed once (not per answer, nor with the HTTP library's Brotli, seconds of
    // CPU for the UI bundle on a small box) and sent from where it lies, without a copy per answer.
    const std::string type = res.get_header_value("Content-Type");
    std::string_view body = it->second;
    if (Compressible(type) && AcceptsGzip(req.get_header_value("Accept-Encoding"))) {
      if (const std::string_view gz = GzipOnce(body); !gz.empty()) {
        body = gz;
        SetHeader(res, "Content-Encoding", "gzip");
      }
    }
    req.headers.erase("Accept-Encoding");
    res.status = 200;
    if (body.empty()) return;  // an empty file: an empty answer
    res.set_content_provider(body.size(), type,
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               const std::string_view part = body.substr(offset, length);
                               SendStaticBytes(part);
                               return sink.write(part.data(), part.size());
                             });
  };
}

}  // namespace kestor::webapi
