#include "store/uplink_decoder.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "store/json_text.hpp"

namespace kestor {
namespace {

// Cut toward zero to a signed 32-bit integer, saturating; NaN gives 0.
std::int32_t ToInt32(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483648.0) return std::numeric_limits<std::int32_t>::max();
  if (x < -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(x);
}

// Cut toward zero to an unsigned 32-bit integer, saturating at the top; NaN gives 0. Negative
// values: the two's complement of the signed reading (int32) or 0 (uint32).
std::uint32_t ToUInt32(double x, bool signed_reading) {
  if (std::isnan(x)) return 0;
  if (x >= 4294967296.0) return std::numeric_limits<std::uint32_t>::max();
  if (x < 0) return signed_reading ? static_cast<std::uint32_t>(ToInt32(x)) : 0;
  return static_cast<std::uint32_t>(x);
}

// Round to the nearest single-precision value; beyond the largest float (past the rounding
// midpoint) gives infinity, as IEEE 754 does, without relying on an out-of-range conversion.
float ToFloat32(double x) {
  if (std::isnan(x)) return std::numeric_limits<float>::quiet_NaN();
  constexpr double kOverflow = 0x1.ffffffp127;  // FLT_MAX plus half an ulp
  if (x >= kOverflow) return std::numeric_limits<float>::infinity();
  if (x <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(x);
}

}  // namespace

Status NormaliseUplinkDocument(nlohmann::json& doc) {
  if (auto it = doc.find("objectJSON"); it != doc.end() && !it->is_null()) {
    if (it->is_string()) {
      auto inner = jsontext::Parse(it->get_ref<const std::string&>());
      if (!inner) return Fail(inner.error());
      if (!inner->is_object() && !inner->is_null()) {
        return Fail(fmt::format("cannot decode {} as objectJSON", inner->type_name()));
      }
      *it = std::move(*inner);
    } else if (!it->is_object()) {
      *it = nlohmann::json::object();
    }
  }
  return {};
}

std::int64_t UplinkPort(const nlohmann::json& doc) {
  const auto it = doc.find("fPort");
  return it == doc.end() ? 0 : jsontext::AsInt(*it);
}

std::optional<EntryOutcome> DecodeEntry(const nlohmann::json& doc, const RegisterInfo& entry, std::int64_t port,
                                        std::chrono::system_clock::time_point now) {
  // Downlink registers are written by the Modbus master only.
  if (entry.kind == RegisterKind::kDownlink || entry.kind == RegisterKind::kDownlinkVar) return std::nullopt;
  if (entry.port != 0 && entry.port != port) return std::nullopt;
  EntryOutcome out;
  out.entry = &entry;

  if (entry.value == "@age") {
    out.write = RegisterWrite{RegisterWrite::Kind::kAge, entry.address, 0, 0};
    return out;
  }

  double v = 0;
  if (entry.value == "@now") {
    v = static_cast<double>(std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count());
  } else {
    const nlohmann::json* result = jsontext::Lookup(doc, entry.value);
    if (result == nullptr) {
      // Configurations written for either form of the decoded payload work with both.
      std::string_view path = entry.value;
      if (path.starts_with("object.")) {
        result = jsontext::Lookup(doc, "objectJSON", path.substr(7));
      } else if (path.starts_with("objectJSON.")) {
        result = jsontext::Lookup(doc, "object", path.substr(11));
      }
    }
    if (result == nullptr) {
      out.value_missing = true;
      return out;
    }
    v = jsontext::AsNumber(*result);
  }

  const double factor = entry.factor == 0 ? 1 : entry.factor;
  const double x = factor * v;
  switch (entry.kind) {
    case RegisterKind::kInt16:
    case RegisterKind::kUint16:
      out.write = RegisterWrite{RegisterWrite::Kind::kUint16, entry.address,
                                static_cast<std::uint16_t>(static_cast<std::uint32_t>(ToInt32(x))), 0};
      break;
    case RegisterKind::kInt32:
    case RegisterKind::kUint32:
      out.write = RegisterWrite{RegisterWrite::Kind::kUint32, entry.address,
                                ToUInt32(x, entry.kind == RegisterKind::kInt32), 0};
      break;
    case RegisterKind::kFloat32:
      out.write = RegisterWrite{RegisterWrite::Kind::kFloat32, entry.address, 0, ToFloat32(x)};
      break;
    default: out.error = Error(fmt::format("unknown register type: '{}'", entry.type)); break;
  }
  return out;
}

std::vector<EntryOutcome> DecodeUplink(const nlohmann::json& doc, const Mapping& mapping, std::int64_t port,
                                       std::chrono::system_clock::time_point now) {
  std::vector<EntryOutcome> out;
  out.reserve(mapping.resgister.size());
  for (const auto& entry : mapping.resgister) {
    if (auto outcome = DecodeEntry(doc, entry, port, now)) out.push_back(std::move(*outcome));
  }
  return out;
}

void ApplyRegisterWrite(const RegisterWrite& write, RegisterMap& registers) {
  switch (write.kind) {
    case RegisterWrite::Kind::kUint16: registers.Set(write.address, static_cast<std::uint16_t>(write.value)); break;
    case RegisterWrite::Kind::kUint32: registers.SetUInt32(write.address, write.value); break;
    case RegisterWrite::Kind::kFloat32: registers.SetFloat32(write.address, write.real); break;
    case RegisterWrite::Kind::kAge: registers.SetAge(write.address); break;
  }
}

}  // namespace kestor
