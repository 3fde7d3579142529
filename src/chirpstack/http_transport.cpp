// The process-wide HTTP transport of all RestClients, on libcurl.
//
// One share handle holds the cookie jar, the connection cache and the DNS cache for every easy
// handle; libcurl needs lock callbacks for a share handle used from several threads. Each exchange
// gets its own easy handle (cheap; the expensive parts, connections, live in the share).
#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <memory>
#include <string>

#include "chirpstack/rest_client.hpp"
#include "util/ascii.hpp"
#include "util/mutex.hpp"

namespace kestor::chirpstack {
namespace {

constexpr long kConnectTimeoutMs = 5000;
constexpr long kRequestTimeoutMs = 30000;
constexpr std::size_t kMaxReplyBytes = 8 * 1024 * 1024;

class SharedTransport {
 public:
  static SharedTransport& Get() {
    // Made once, thread-safely, before the first exchange, and never destroyed: threads may still be
    // in an exchange while the process exits, and their lock callbacks need the mutexes.
    static SharedTransport* transport = new SharedTransport();
    return *transport;
  }

  CURLSH* Share() const { return share_; }

 private:
  SharedTransport() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedTransport::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedTransport::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }

  // libcurl takes a lock in one callback and gives it back in another, so the analysis cannot
  // pair them; what the locks guard is libcurl's shared data, none of ours.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<SharedTransport*>(user)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<SharedTransport*>(user)->locks_[Index(data)].unlock();
  }
  static std::size_t Index(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return i < kLocks ? i : 0;
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<Mutex, kLocks> locks_;
};

struct ReplyState {
  HttpResponse* resp;
  bool too_large = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<ReplyState*>(user);
  const std::size_t len = size * n;
  if (st->resp->body.size() + len > kMaxReplyBytes) {
    st->too_large = true;
    return 0;  // makes curl fail the transfer
  }
  st->resp->body.append(data, len);
  return len;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<ReplyState*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (AsciiStartsWithFold(line, "HTTP/")) {
    // A new status line (also after a 100 Continue): "HTTP/1.1 404 Not Found".
    const auto sp = line.find(' ');
    st->resp->status = sp == std::string_view::npos ? "" : Trim(line.substr(sp + 1));
    st->resp->content_type.clear();
    st->resp->location.clear();
  } else if (AsciiStartsWithFold(line, "content-type:")) {
    st->resp->content_type = Trim(line.substr(13));
  } else if (AsciiStartsWithFold(line, "location:")) {
    st->resp->location = Trim(line.substr(9));
  }
  return len;
}

std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

[[nodiscard]] Result<HttpResponse> PerformExchange(const HttpRequest& request) {
  const std::string where = fmt::format("{} {}", request.method, RedactedServerUrl(request.url));
  SharedTransport& transport = SharedTransport::Get();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Fail(fmt::format("{}: cannot create HTTP request", where));

  std::string body_text;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& h) { headers.reset(curl_slist_append(headers.release(), h.c_str())); };
  add_header("Accept: application/json");
  add_header("Expect:");  // no 100-continue round trip for small JSON bodies
  const std::string token = Trim(request.token);
  if (!token.empty()) add_header("Authorization: Bearer " + request.token);

  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  HttpResponse resp;
  resp.request = request;
  ReplyState state{&resp};

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_SHARE, transport.Share());
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // cookie engine on, jar in the share
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   request.connect_timeout.count() > 0 ? static_cast<long>(request.connect_timeout.count())
                                                       : kConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   request.timeout.count() > 0 ? static_cast<long>(request.timeout.count()) : kRequestTimeoutMs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &state);

  if (request.body) {
    try {
      body_text = request.body->dump();
    } catch (const nlohmann::json::exception& e) {
      return Fail(fmt::format("{}: cannot encode request body: {}", where, e.what()));
    }
    add_header("Content-Type: application/json; charset=utf-8");
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body_text.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_text.size()));
  } else if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string reason = state.too_large     ? "reply larger than 8 MiB"
                         : errbuf[0] != '\0' ? std::string(errbuf)
                                             : std::string(curl_easy_strerror(rc));
    return Fail(fmt::format("{}: {}", where, reason));
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  resp.status_code = static_cast<int>(code);
  // HTTP/2 has no reason phrase: fill in the usual one.
  const std::string code_text = std::to_string(code);
  if (resp.status.empty() || resp.status == code_text) {
    const auto reason = ReasonPhrase(resp.status_code);
    resp.status = reason.empty() ? code_text : code_text + " " + std::string(reason);
  }
  // Redirects are never followed, and a redirect is not the answer that was asked for: a
  // login answered with one must not pass for a login without a token.
  if (code >= 300 && code < 400) return Fail(fmt::format("{}: redirect not followed ({})", where, resp.status));
  return resp;
}

}  // namespace kestor::chirpstack
