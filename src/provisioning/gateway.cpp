/*
 * Registers the local gateway in ChirpStack. AddGateway logs in, then reads the EUI from the
 * forwarder's files, then sends the record made by BuildGateway, so a login failure is reported
 * before a file is opened.
 */
#include "provisioning/gateway.hpp"

#include "provisioning/device_sync.hpp"
#include "provisioning/gateway_files.hpp"
#include "util/log.hpp"

namespace kestor::provisioning {

chirpstack::Gateway BuildGateway(const std::string& eui, const ChirpstackConfig& settings) {
  chirpstack::Gateway gw;
  gw.id = eui;
  gw.name = "modbus-gateway";
  gw.description = "Created by Modbus Server";
  gw.network_server_id = std::to_string(settings.network_server_id);
  gw.organization_id = std::to_string(settings.org_id);
  gw.service_profile_id = "";
  gw.location = chirpstack::Json::object();
  return gw;
}

[[nodiscard]] Status AddGateway(const Config& config, const std::filesystem::path& local_conf) {
  auto client = LoginRestClient(config.chrisptack);
  if (!client) return Fail(client.error());

  auto eui = ReadGatewayEui(local_conf);
  if (!eui) return Fail(eui.error());
  log::Debug("Found Gateway EUI:  " + *eui);

  auto result = client->CreateGateway(BuildGateway(*eui, config.chrisptack));
  if (result.status) {
    log::With("EUI", *eui).Info("Created local gateway successfully.");
    return {};
  }
  // Recognised by the exact error text; other wording counts as a failure. The record already on
  // the server is not updated.
  if (result.error_body.error == "object already exists") {
    log::Info("Gateway already exists");
    return {};
  }
  const std::string prefix = "gateway creation failed: " + result.error_body.error + ", http err ";
  // The server's text becomes part of the wrap format, where a "%w" inside it would be taken for
  // the placeholder. Such text is joined directly.
  if (prefix.find("%w") != std::string::npos) return Fail(prefix + result.status.error().Message());
  return Fail(Error::Wrap(prefix + "%w", result.status.error()));
}

[[nodiscard]] Status AddGateway(const Config& config) { return AddGateway(config, config.files.local_conf); }

}  // namespace kestor::provisioning
