// A configuration file's text through the loader as the daemon reads it: as YAML (with its size,
// alias and depth budget), then the whole configuration and the mapping list decoded from it. The
// same text is also given to the JSON, TOML and dotenv readers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.hpp"
#include "config/loader.hpp"
#include "fuzz/quiet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestor;
  static const bool quiet = (fuzz::QuietLogs(), true);
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);

  config::Loader loader;
  SetupDefaultConfig(loader);
  loader.SetEnvLookupForTest([](const std::string&) { return std::nullopt; });
  if (loader.ReadText(text, "yaml")) {
    (void)LoadConfig(loader);
    (void)GetMappings(loader);
    (void)loader.Dump();
  }
  (void)config::ParseJson(text);
  (void)config::ParseToml(text);
  (void)config::ParseDotenv(text);
  return 0;
}
