// The ChirpStack REST client's reply readers: a reply body decoded as each record the client reads
// (login, device, device profiles, downlink, error body). A record that decodes must encode to
// JSON that decodes to the same record. The body also goes through the error text of a failed call,
// which must never show the password of the request it answers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chirpstack/rest_client.hpp"
#include "fuzz/quiet.hpp"

namespace {

using namespace kestor;
using namespace kestor::chirpstack;

constexpr std::string_view kPassword = "fuzz-login-password";

void Finding(const char* what) {
  std::fprintf(stderr, "rest: %s\n", what);
  std::abort();
}

// decode(j) ok => decode(to_json(decode(j))) encodes the same.
template <typename Decode>
void RoundTrip(const Json& j, Decode decode, const char* what) {
  auto first = decode(j);
  if (!first) return;
  const Json encoded = *first;
  auto again = decode(encoded);
  if (!again) Finding(what);
  if (Json(*again) != encoded) Finding(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (fuzz::QuietLogs(), true);
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const Json reply = Json::parse(text, nullptr, false);
  if (!reply.is_discarded()) {
    RoundTrip(reply, DecodeLoginResponse, "login reply does not read back");
    RoundTrip(reply, DecodeDevice, "device does not read back");
    RoundTrip(reply, DecodeDeviceResponse, "device reply does not read back");
    RoundTrip(reply, DecodeDeviceProfileResponse, "device profile list does not read back");
    (void)DecodeDeviceDownlinkResponse(reply);
    (void)DecodeGatewayErrorResponse(reply);
    (void)MaskedJsonText(reply);
  }

  HttpResponse resp;
  resp.status_code = 400 + static_cast<int>(size % 200);
  resp.status = "400 Bad Request";
  resp.content_type = "application/json";
  resp.body = text;
  resp.request.method = "POST";
  resp.request.url = "http://127.0.0.1:8080/api/internal/login";
  resp.request.body = Json{{"email", "admin"}, {"password", std::string(kPassword)}};
  const Status st = HttpErr(&resp);
  if (!st) {
    const std::string message = st.error().Message();
    if (text.find(kPassword) == std::string::npos && message.find(kPassword) != std::string::npos) {
      Finding("error text shows the request's password");
    }
  } else {
    Finding("a 4xx reply taken as success");
  }
  return 0;
}
