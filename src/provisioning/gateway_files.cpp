/*
 * Finds the gateway EUI and the statistics interval in the packet forwarder's JSON files, which
 * may hold block comments that the JSON parser refuses. Both readers pass file text through
 * StripComments and MergeGatewayConf into one gateway_conf object and then look up a member.
 * ReadGatewayEui starts with the local file, stops at the first string id and reports errors.
 * ReadStatInterval starts with the global file, lays the local one over it and ignores files it
 * cannot use.
 */
#include "provisioning/gateway_files.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "util/file.hpp"

namespace kestor::provisioning {
namespace {

// RE2's "." does not match a line feed by default, which keeps the greedy match on one line.
const RE2& CommentPattern() {
  // Compiled on first use and then shared by later calls; the language guarantees that a local
  // static is initialised once, even with several threads.
  static const RE2 re(R"(/\*.*\*/)");
  return re;
}

const RE2& FileNamePattern() {
  // Needs at least one character between the last slash or backslash and ".json", so
  // "/opt/pkt/.json" does not match.
  static const RE2 re(R"([^\\/]+\.json$)");
  return re;
}

}  // namespace

std::string StripComments(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, CommentPattern(), "");
  return out;
}

std::string GlobalConfPath(std::string_view local_conf) {
  std::string out(local_conf);
  RE2::Replace(&out, FileNamePattern(), "global_conf.json");
  return out;
}

[[nodiscard]] Status MergeGatewayConf(std::string_view text, nlohmann::json& gateway_conf) {
  nlohmann::json doc;
  try {
    // The parser reports bad syntax by throwing; turning that into a Status gives callers one way
    // of handling failure.
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  // A document of the literal null leaves the record as it was, like any absent member.
  if (doc.is_null()) return {};
  if (!doc.is_object()) return Fail("cannot decode " + std::string(doc.type_name()) + " into pktFwdCfg");
  const auto it = doc.find("gateway_conf");
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_object()) {
    return Fail("cannot decode " + std::string(it->type_name()) + " into pktFwdCfg.gateway_conf");
  }
  // Reached only after every check has passed, so a failed merge leaves gateway_conf as the caller
  // gave it.
  if (!gateway_conf.is_object()) gateway_conf = nlohmann::json::object();
  // Merges one level deep: a nested object replaces the earlier value whole.
  for (const auto& [key, value] : it->items()) gateway_conf[key] = value;
  return {};
}

std::optional<std::string> GatewayIdOf(const nlohmann::json& gateway_conf) {
  if (!gateway_conf.is_object()) return std::nullopt;
  const auto it = gateway_conf.find("gateway_ID");
  // A numeric id counts as none, which lets ReadGatewayEui go on to the global file.
  if (it == gateway_conf.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

[[nodiscard]] Result<std::string> ReadGatewayEui(const std::filesystem::path& local_conf) {
  if (!CommentPattern().ok()) {
    return Fail(Error::Wrap("global_conf.json regex2 compile error: %w", Error(CommentPattern().error())));
  }
  auto local = ReadWholeFile(local_conf);
  if (!local) return Fail(Error::Wrap("failed to open lora_pkt_fwd local_conf.json: %w", local.error()));

  nlohmann::json gateway_conf = nlohmann::json::object();
  if (auto st = MergeGatewayConf(StripComments(*local), gateway_conf); !st) {
    return Fail(Error::Wrap("error parsing local_conf.json: %w", st.error()));
  }
  if (auto eui = GatewayIdOf(gateway_conf)) return *eui;

  if (!FileNamePattern().ok()) {
    return Fail(Error::Wrap("global_conf.json regex compile error: %w", Error(FileNamePattern().error())));
  }
  const std::string global_path = GlobalConfPath(local_conf.string());
  auto global = ReadWholeFile(global_path);
  if (!global) return Fail(Error::Wrap("failed to open lora_pkt_fwd global_conf.json: %w", global.error()));
  // Merged over the local members, so a local gateway_ID of 1234 gives way to a string from the
  // global file.
  if (auto st = MergeGatewayConf(StripComments(*global), gateway_conf); !st) {
    return Fail(Error::Wrap("error parsing global_conf.json: %w", st.error()));
  }
  if (auto eui = GatewayIdOf(gateway_conf)) return *eui;
  return Fail("no valid gateway EUI found in gateway config files");
}

std::uint32_t ReadStatInterval(const std::filesystem::path& local_conf) {
  // Global first, so that the local file's members win.
  nlohmann::json gateway_conf = nlohmann::json::object();
  for (const std::string& path : {GlobalConfPath(local_conf.string()), local_conf.string()}) {
    auto text = ReadWholeFile(path);
    if (!text) continue;
    nlohmann::json merged = gateway_conf;
    if (MergeGatewayConf(StripComments(*text), merged)) gateway_conf = std::move(merged);
  }
  const auto it = gateway_conf.find("stat_interval");
  if (it == gateway_conf.end() || !it->is_number_integer()) return kDefaultStatInterval;
  // Capped at 2147483648 before the signed conversion, so that 18446744073709551615 cannot turn
  // negative and simply fails the range check.
  const auto seconds = it->is_number_unsigned()
                           ? static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1u << 31))
                           : it->get<std::int64_t>();
  // The local value has already replaced the global one here: local 0 with global 45 gives 30, not
  // 45.
  if (seconds < 1 || seconds > 86400) return kDefaultStatInterval;
  return static_cast<std::uint32_t>(seconds);
}

}  // namespace kestor::provisioning
