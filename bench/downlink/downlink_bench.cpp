// Downlink write -> queued in the network server, the round trip a Modbus master waits for, on
// ChirpStack v3's REST path and on v4's gRPC path side by side, against the simulator on loopback
// (one in each mode). What is timed is the Downlinker call the holding-register handler makes for a
// write to a "downlink" register, from the call to the server's answer:
//   v3-rest         RestDownlinker: a POST per write, the login kept between writes (libcurl's shared connections)
//   v4-grpc         ApiDownlinker with an API key: one Enqueue on the channel kept open
//   v4-grpc-login   the same with a username/password login: the token is kept between writes
//   v4-new-channel  a new client (a new HTTP/2 connection) per write: the fault the kept channel avoids
// The variants run in alternating rounds so the machine's load falls on all alike.
//   build/bench/downlink/downlink_bench [--count 300] [--rounds 3] [--variants v3-rest,v4-grpc]
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "../modbus/load_average.hpp"
#include "chirpstack/api_client.hpp"
#include "chirpstack/api_downlinker.hpp"
#include "chirpstack/rest_client.hpp"
#include "chirpstack/rest_downlinker.hpp"
#include "config/config.hpp"
#include "support/chirpstack_sim.hpp"
#include "util/log.hpp"

namespace kestor {
namespace {

using namespace std::chrono_literals;
using Micros = std::chrono::duration<double, std::micro>;

constexpr const char* kEui = "70b3d57ed000b001";
constexpr const char* kKey = "bench-api-key";
constexpr const char* kApp = "17c82e96-be03-4f38-aef3-f83d48582d97";
constexpr const char* kProfile = "f293e453-6d9c-4a22-8c4d-99b2dbe4e94f";

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

std::shared_ptr<const Mappings> Mapping(const std::string& server, config::Loader& loader) {
  SetupDefaultConfig(loader);
  auto st = loader.ReadText(fmt::format(R"(
chirpstack: {{server: "{}", username: admin, password: admin}}
mapping: [{{devEUI: "{}", register: [{{addr: 10, type: downlink, port: 10, value: "0x0101", confirm: true}}]}}]
)",
                                        server, kEui),
                            "yaml");
  if (!st) throw std::runtime_error(st.error().Message());
  return loader.CachedMappings().first;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int Run(int argc, char** argv) {
  CLI::App app{"Downlink write -> queued, ChirpStack v3 REST against v4 gRPC, side by side", "downlink_bench"};
  int count = 300;
  int rounds = 3;
  std::string variants = "v3-rest,v4-grpc,v4-grpc-login,v4-new-channel";
  app.add_option("--count", count, "writes per variant and round")->capture_default_str();
  app.add_option("--rounds", rounds, "alternating rounds")->capture_default_str();
  app.add_option("--variants", variants, "which variants, comma-separated")->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  log::SetLevel(Level::kWarning);

  test::ChirpstackSim v3({"--activate-on-keys"});
  test::ChirpstackSim v4({"--version", "4", "--api-key", kKey, "--application-id", kApp});
  const chirpstack::DownlinkTimeLimits limits{1000ms, 2000ms};

  // The device in both servers.
  auto rest = chirpstack::RestClient::New(v3.Url());
  if (!rest || !rest->Login("admin", "admin", "admin")) throw std::runtime_error("v3 login failed");
  chirpstack::Device d3;
  d3.application_id = "1";
  d3.dev_eui = kEui;
  d3.device_profile_id = kProfile;
  if (!rest->CreateDevice(d3)) throw std::runtime_error("v3 device");
  auto admin = *chirpstack::ApiClient::New(v4.Url(), {kKey, "", ""});
  api::Device d4;
  d4.set_dev_eui(kEui);
  d4.set_name("bench");
  d4.set_application_id(kApp);
  d4.set_device_profile_id(kProfile);
  if (!admin->CreateDevice(d4, chirpstack::CallLimit::In(5s))) throw std::runtime_error("v4 device");

  config::Loader loader3, loader4;
  const auto mappings3 = Mapping(v3.Url(), loader3);
  const auto mappings4 = Mapping(v4.Url(), loader4);
  chirpstack::RestDownlinker rest_downlinker(mappings3, GetChirpstack(loader3), limits);
  chirpstack::ApiDownlinker key_downlinker(mappings4, *chirpstack::ApiClient::New(v4.Url(), {kKey, "", ""}), limits);
  chirpstack::ApiDownlinker login_downlinker(mappings4, *chirpstack::ApiClient::New(v4.Url(), {"", "admin", "admin"}),
                                             limits);
  std::map<std::string, std::function<bool()>> write = {
      {"v3-rest", [&] { return rest_downlinker.AddDownlink(10).has_value(); }},
      {"v4-grpc", [&] { return key_downlinker.AddDownlink(10).has_value(); }},
      {"v4-grpc-login", [&] { return login_downlinker.AddDownlink(10).has_value(); }},
      {"v4-new-channel",
       [&] {
         chirpstack::ApiDownlinker fresh(mappings4, *chirpstack::ApiClient::New(v4.Url(), {kKey, "", ""}), limits);
         return fresh.AddDownlink(10).has_value();
       }},
  };
  const auto chosen = Split(variants);
  for (const auto& name : chosen) {
    if (!write.contains(name)) throw std::runtime_error("unknown variant " + name);
    if (!write[name]()) throw std::runtime_error(name + ": the first write failed");  // warm-up: connect, log in
  }

  std::map<std::string, std::vector<double>> micros;
  std::map<std::string, int> failed;
  const std::string load_before = LoadAverage();
  for (int round = 0; round < rounds; ++round) {
    for (const auto& name : chosen) {
      for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = write[name]();
        micros[name].push_back(Micros(std::chrono::steady_clock::now() - start).count());
        if (!ok) ++failed[name];
      }
    }
  }
  fmt::print("downlink write -> queued, {} writes x {} rounds per variant, load {} -> {}\n", count, rounds, load_before,
             LoadAverage());
  fmt::print("{:<16} {:>10} {:>10} {:>10} {:>10} {:>8}\n", "variant", "median ms", "p90 ms", "p99 ms", "writes/s",
             "failed");
  for (const auto& name : chosen) {
    const auto& v = micros[name];
    double total = 0;
    for (double x : v) total += x;
    fmt::print("{:<16} {:>10.3f} {:>10.3f} {:>10.3f} {:>10.0f} {:>8}\n", name, Percentile(v, 0.5) / 1000,
               Percentile(v, 0.9) / 1000, Percentile(v, 0.99) / 1000, v.size() / (total / 1e6), failed[name]);
  }
  fmt::print("v4 logins after the warm-up's: {} (a kept token logs in once)\n",
             v4.Get("logins")["logins"].get<int>() - 1);
  return 0;
}

}  // namespace
}  // namespace kestor

int main(int argc, char** argv) {
  try {
    return kestor::Run(argc, argv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "downlink_bench: {}\n", e.what());
    return 1;
  }
}
