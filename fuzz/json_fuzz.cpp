// The JSON text readers: the store's (uplinks, state files) with its canonical encoding, value paths
// and number readings, and the web API's (request bodies) with its depth check and first-value
// decoder. The canonical form must read back as itself, and a text that passes the depth check
// must decode.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/quiet.hpp"
#include "store/json_text.hpp"
#include "webapi/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestor;
  static const bool quiet = (fuzz::QuietLogs(), true);
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto doc = jsontext::Parse(text)) {
    const std::string encoded = jsontext::Encode(*doc);
    auto again = jsontext::Parse(encoded);
    if (!again || jsontext::Encode(*again) != encoded) std::abort();
    // A path made of the input's first line, and a few fixed ones.
    const std::string_view path = text.substr(0, std::min(text.find('\n'), std::size_t{64}));
    for (std::string_view p : {path, std::string_view("object.a.0"), std::string_view("rxInfo.0.rssi")}) {
      if (const auto* v = jsontext::Lookup(*doc, p)) {
        (void)jsontext::AsNumber(*v);
        (void)jsontext::AsInt(*v);
      }
    }
    (void)jsontext::AsNumber(*doc);
    (void)jsontext::AsInt(*doc);
  }

  const bool shallow = static_cast<bool>(webapi::CheckJsonDepth(text, true));
  (void)webapi::CheckJsonDepth(text);
  auto first = webapi::DecodeFirstValue(text);
  if (shallow && !first) std::abort();
  if (first) (void)webapi::EncodeJson(*first, 2);
  return 0;
}
