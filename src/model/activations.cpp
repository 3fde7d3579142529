/*
 * Holds a table of device activations behind one mutex and converts such a table to and from JSON
 * text. Writing leaves out members that equal a new record's defaults, so decoding into a fresh
 * record gives them back. Decoding never touches the live table: it builds a separate map, which
 * takes effect only once it is passed to Load.
 */
#include "model/activations.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "model/state_json.hpp"
#include "util/ascii.hpp"
#include "util/codec.hpp"

namespace kestor {
namespace {

// Outer names are arbitrary strings, so the JSON library quotes and escapes them; the fixed member
// names below need no escaping and are written raw.
void AppendJsonString(std::string& out, std::string_view s) { out += nlohmann::json(std::string(s)).dump(); }

// Member order of the file form; empty, 0 and false members are left out.
void AppendActivation(std::string& out, const DeviceActivation& a) {
  out += '{';
  // Shared by the lambdas below so that a comma precedes each written member but the first,
  // whichever are left out: f_cnt_up 7 and the skip flag alone give
  // {"f_cnt_up":7,"skip_f_cnt_check":true}.
  bool first = true;
  const auto member = [&](std::string_view name) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += name;
    out += "\":";
  };
  const auto bytes = [&](std::string_view name, const std::vector<std::uint8_t>& v) {
    if (v.empty()) return;
    member(name);
    out += '"';
    out += Base64Encode(v);
    out += '"';
  };
  const auto number = [&](std::string_view name, std::uint32_t v) {
    if (v == 0) return;
    member(name);
    out += std::to_string(v);
  };
  bytes("dev_eui", a.dev_eui);
  bytes("dev_addr", a.dev_addr);
  bytes("s_nwk_s_int_key", a.s_nwk_s_int_key);
  bytes("f_nwk_s_int_key", a.f_nwk_s_int_key);
  bytes("nwk_s_enc_key", a.nwk_s_enc_key);
  number("f_cnt_up", a.f_cnt_up);
  number("n_f_cnt_down", a.n_f_cnt_down);
  number("a_f_cnt_down", a.a_f_cnt_down);
  if (a.skip_f_cnt_check) {
    member("skip_f_cnt_check");
    out += "true";
  }
  // Last: a member that readers of the older form skip.
  bytes("app_s_key", a.app_s_key);
  out += '}';
}

// Fills `a` member by member, so after an error it may be half filled and must be discarded. A
// null record succeeds and leaves `a` as it was.
[[nodiscard]] Status DecodeActivation(const nlohmann::json& v, DeviceActivation& a) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(fmt::format("cannot decode {} as a device activation", v.type_name()));
  for (const auto& [name, m] : v.items()) {
    if (m.is_null()) continue;
    // At most one of the two is set, and it selects the type check below. If names differ only in
    // case, the one visited last wins.
    std::vector<std::uint8_t>* bytes = nullptr;
    std::uint32_t* number = nullptr;
    if (AsciiEqualFold(name, "dev_eui")) bytes = &a.dev_eui;
    else if (AsciiEqualFold(name, "dev_addr")) bytes = &a.dev_addr;
    else if (AsciiEqualFold(name, "s_nwk_s_int_key")) bytes = &a.s_nwk_s_int_key;
    else if (AsciiEqualFold(name, "f_nwk_s_int_key")) bytes = &a.f_nwk_s_int_key;
    else if (AsciiEqualFold(name, "nwk_s_enc_key")) bytes = &a.nwk_s_enc_key;
    else if (AsciiEqualFold(name, "app_s_key")) bytes = &a.app_s_key;
    else if (AsciiEqualFold(name, "f_cnt_up")) number = &a.f_cnt_up;
    else if (AsciiEqualFold(name, "n_f_cnt_down")) number = &a.n_f_cnt_down;
    else if (AsciiEqualFold(name, "a_f_cnt_down")) number = &a.a_f_cnt_down;
    if (bytes) {
      if (!m.is_string()) return Fail(fmt::format("{}: {} is not Base64 text", name, m.dump()));
      auto decoded = Base64Decode(m.get_ref<const std::string&>());
      if (!decoded) return Fail(Error::Wrap(fmt::format("{}: %w", name), decoded.error()));
      *bytes = std::move(*decoded);
    } else if (number) {
      // The type test comes first: it refuses -1 and 1.5, which the library stores as other types.
      // The range is checked at 64 bits, before narrowing: 4294967295 passes, while 4294967296
      // would otherwise wrap to 0.
      if (!m.is_number_unsigned() || m.get<std::uint64_t>() > 0xFFFFFFFFu) {
        return Fail(fmt::format("{}: {} is not an unsigned 32-bit number", name, m.dump()));
      }
      *number = static_cast<std::uint32_t>(m.get<std::uint64_t>());
    } else if (AsciiEqualFold(name, "skip_f_cnt_check")) {
      if (!m.is_boolean()) return Fail(fmt::format("{}: {} is not a boolean", name, m.dump()));
      a.skip_f_cnt_check = m.get<bool>();
    }
  }
  return {};
}

}  // namespace

// Gives a copy, which stays valid when another thread replaces the entry. The key is matched byte
// for byte, so letter case matters here, unlike in JSON member names.
std::optional<DeviceActivation> Activations::Get(const std::string& dev_eui) const {
  MutexLock lock(mu_);
  const auto it = activations_.find(dev_eui);
  if (it == activations_.end()) return std::nullopt;
  return it->second;
}

void Activations::Set(const std::string& dev_eui, DeviceActivation activation) {
  MutexLock lock(mu_);
  // Replaces the whole record; nothing of the earlier one is merged in.
  activations_[dev_eui] = std::move(activation);
}

void Activations::Load(std::map<std::string, DeviceActivation> activations) {
  MutexLock lock(mu_);
  activations_ = std::move(activations);
}

std::size_t Activations::Len() const {
  MutexLock lock(mu_);
  return activations_.size();
}

Result<std::string> Activations::ToJson() const {
  std::map<std::string, DeviceActivation> copy;
  {
    // Held only for the copy: the text shows the table at one moment, and Get and Set do not wait
    // for the encoding.
    MutexLock lock(mu_);
    copy = activations_;
  }
  std::string out = "{";
  bool first = true;
  for (const auto& [eui, a] : copy) {  // std::map: sorted by name
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, eui);
    out += ':';
    AppendActivation(out, a);
  }
  out += '}';
  return out;
}

std::pair<std::map<std::string, DeviceActivation>, std::optional<Error>> DecodeActivationsJson(std::string_view text) {
  std::map<std::string, DeviceActivation> out;
  auto parsed = ParseStateJson(text, "an activation table");
  if (!parsed) return {std::move(out), parsed.error()};
  const nlohmann::json& doc = *parsed;
  if (doc.is_null()) return {std::move(out), std::nullopt};
  for (const auto& [eui, v] : doc.items()) {
    // A new record each time, so members absent from the JSON keep their defaults rather than the
    // previous device's values.
    DeviceActivation a;
    if (auto st = DecodeActivation(v, a); !st) {
      // The document visits names in sorted order: with "a", "b", "c" and a bad "b", the map holds
      // only "a".
      return {std::move(out), Error::Wrap(fmt::format("activation '{}': %w", eui), st.error())};
    }
    out[eui] = std::move(a);
  }
  return {std::move(out), std::nullopt};
}

}  // namespace kestor
