// chirpstack-sim: a small stand-in for a ChirpStack installation for integration tests and demos:
// v3 (application-server REST API, network-server gRPC API) or, with --version 4, v4 (the gRPC API),
// and optional MQTT uplinks in the release's form.
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <signal.h>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <thread>

#include "api_v4.hpp"
#include "ns_api.hpp"
#include "rest_api.hpp"
#include "sim_state.hpp"
#include "uplinks.hpp"
#include "util/codec.hpp"
#include "util/file.hpp"
#include "util/log.hpp"

namespace {

using namespace kestor;

// A listen address after SplitHostPort: the host carries no IPv6 brackets, so code that builds a
// gRPC address from it has to put them back.
struct HostPort {
  std::string host;
  int port = 0;
};

// Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:8080" gives the host
// "::1" and the port 8080. A missing colon, an empty host or a port outside 0..65535 is an error.
[[nodiscard]] Result<HostPort> SplitHostPort(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return Fail(fmt::format("'{}': want host:port", text));
  HostPort hp{text.substr(0, colon), 0};
  try {
    // std::stoi throws on an empty or non-numeric port and on one too big for an int; both end in
    // the error below, while 70000 parses and is caught by the range check.
    hp.port = std::stoi(text.substr(colon + 1));
  } catch (const std::exception&) {
    return Fail(fmt::format("'{}': port is not a number", text));
  }
  if (hp.host.size() >= 2 && hp.host.front() == '[') hp.host = hp.host.substr(1, hp.host.size() - 2);
  if (hp.host.empty() || hp.port < 0 || hp.port > 65535) return Fail(fmt::format("'{}': want host:port", text));
  return hp;
}

// Checks the whole command line except --control-listen before anything listens, then starts gRPC,
// HTTP and the uplinks in that order and waits for a signal. Returns 2 for a bad setting and 1 for
// an address that cannot be bound; a normal run never returns but leaves through std::_Exit(0).
int Run(int argc, char** argv) {
  CLI::App app{
      "A ChirpStack stand-in with in-memory state, plus optional periodic uplinks to an MQTT broker.\n"
      "v3 (default): the application-server REST API (login, device profiles, devices, keys, device\n"
      "queue, gateways) and the network-server gRPC API (GetDeviceActivation, ActivateDevice).\n"
      "v4 (--version 4): the gRPC API at --listen (DeviceService, DeviceProfileService,\n"
      "GatewayService, InternalService/Login) with Bearer tokens: API keys or login tokens.\n"
      "State can be inspected and changed under /sim/ (GET devices, keys, gateways, queue,\n"
      "activations, profiles, requests, logins; PUT/DELETE activations/<devEUI>; POST profiles;\n"
      "DELETE tokens), at --listen (v3) or --control-listen (v4).",
      "chirpstack-sim"};
  std::string listen = "127.0.0.1:8080";
  std::string grpc_listen;
  std::vector<std::string> users;
  std::vector<std::string> profiles;
  std::vector<std::string> applications;
  std::int64_t org_id = 1, ns_id = 1;
  bool activate_on_keys = false;
  std::string broker;
  std::vector<std::string> uplink_devices;
  double interval_s = 10;
  std::string topic_style = "event";
  std::string gateway_id = "b827ebfffe6c3a11";
  bool verbose = false;
  int version = 3;
  std::string tenant_id = "52f14cd4-c6f1-4fbd-8f87-4025e1d49242";
  std::vector<std::string> api_keys, tenant_api_keys;
  int token_lifetime_s = 24 * 3600;
  std::string control_listen;
  std::string tls_cert, tls_key;

  // With --version 4 this address serves the gRPC API instead of REST, and whatever --grpc-listen
  // holds is overwritten further down.
  app.add_option("--listen", listen, "REST API address host:port")->capture_default_str();
  app.add_option("--grpc-listen", grpc_listen, "network-server gRPC address (default: REST host, port 8000)");
  app.add_option("--user", users, "login user NAME:PASSWORD, repeatable (default admin:admin)");
  app.add_option("--profile", profiles,
                 "device profile NAME or NAME=UUID, repeatable (default temp-sensor-otaa, power-meter-abp)");
  app.add_option("--application-id", applications,
                 "known application id, repeatable (v3: a number, default 1; v4: a UUID, default "
                 "17c82e96-be03-4f38-aef3-f83d48582d97)");
  app.add_option("--org-id", org_id, "organization id")->capture_default_str();
  app.add_option("--network-server-id", ns_id, "network-server id")->capture_default_str();
  app.add_flag("--activate-on-keys", activate_on_keys,
               "give a device a network session when its keys are set (as if it joined at once)");
  app.add_option("--mqtt", broker, "MQTT broker URL for uplinks, e.g. tcp://127.0.0.1:1883");
  app.add_option("--uplink", uplink_devices, "device for periodic uplinks DEVEUI[:FPORT], repeatable");
  app.add_option("--uplink-interval", interval_s, "seconds between uplink rounds")->capture_default_str();
  app.add_option("--topic-style", topic_style, "uplink topic: event (.../event/up) or rx (.../rx)")
      ->check(CLI::IsMember({"event", "rx"}))
      ->capture_default_str();
  app.add_option("--gateway-id", gateway_id, "gateway EUI named in uplinks")->capture_default_str();
  app.add_flag("-v,--verbose", verbose, "debug logging");
  app.add_option("--version", version, "ChirpStack release to stand in for: 3 or 4")
      ->check(CLI::IsMember({3, 4}))
      ->capture_default_str();
  app.add_option("--tenant-id", tenant_id, "v4: the tenant (UUID)")->capture_default_str();
  app.add_option("--api-key", api_keys, "v4: an admin API key's token, repeatable");
  app.add_option("--tenant-api-key", tenant_api_keys, "v4: a tenant API key's token, repeatable");
  app.add_option("--token-lifetime", token_lifetime_s, "v4: seconds a login token lasts")->capture_default_str();
  app.add_option("--tls-cert", tls_cert, "v4: PEM certificate: the API speaks TLS (as behind a TLS proxy)");
  app.add_option("--tls-key", tls_key, "v4: PEM private key of --tls-cert");
  app.add_option("--control-listen", control_listen,
                 "v4: address of the /sim/ routes (default: --listen host, port 8000)");
  // The macro returns from Run by itself on a parse error and also for --help, so nothing below
  // runs in those cases.
  CLI11_PARSE(app, argc, argv);

  log::SetupLogging();
  if (verbose) log::SetLevel(Level::kDebug);

  auto rest_addr = SplitHostPort(listen);
  if (!rest_addr) {
    log::With("error", rest_addr.error()).Error("bad --listen");
    return 2;
  }
  // SplitHostPort removed the brackets of an IPv6 host, so a host with a colon gets them again:
  // "[::1]:8080" leads to "[::1]:8000" here.
  if (grpc_listen.empty())
    grpc_listen = fmt::format("{}:8000", rest_addr->host.find(':') != std::string::npos ? "[" + rest_addr->host + "]"
                                                                                        : rest_addr->host);

  sim::SimSettings settings;
  // The default login exists only when no --user is given; naming any user drops admin:admin.
  if (users.empty()) users.push_back("admin:admin");
  for (const auto& u : users) {
    // The first colon ends the name, so a password may contain colons: "bob:a:b" is user bob with
    // the password "a:b".
    const auto colon = u.find(':');
    if (colon == std::string::npos) {
      log::With("user", u).Error("bad --user: want NAME:PASSWORD");
      return 2;
    }
    settings.users[u.substr(0, colon)] = u.substr(colon + 1);
  }
  if (profiles.empty()) {
    profiles = {"temp-sensor-otaa=f293e453-6d9c-4a22-8c4d-99b2dbe4e94f",
                "power-meter-abp=5a0c7e8b-2f4d-4c61-9a3e-7b1d2c3e4f50"};
  }
  // Rounded down to whole seconds so that %S prints no fraction; all profiles of a run share this
  // one timestamp.
  const std::string now =
      fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  for (const auto& p : profiles) {
    const auto eq = p.find('=');
    // Without "=" the substr(0, npos) takes the whole text as the name and the id is a new random
    // UUID, different on each run. Tests that refer to a profile by id should pass NAME=UUID.
    sim::Profile prof{eq == std::string::npos ? UuidText(NewUuidV4()) : p.substr(eq + 1), p.substr(0, eq), now};
    auto uuid = ParseUuid(prof.id);
    if (!uuid) {
      log::With("profile", p).With("error", uuid.error()).Error("bad --profile");
      return 2;
    }
    // Stores the id in UuidText's form rather than as typed, so that ids given in another accepted
    // spelling end up in the same form as generated ones.
    prof.id = UuidText(*uuid);
    settings.profiles.push_back(prof);
  }
  settings.version = version;
  if (version == 4) {
    auto tenant = ParseUuid(tenant_id);
    if (!tenant) {
      log::With("tenant", tenant_id).Error("bad --tenant-id");
      return 2;
    }
    settings.tenant_id = UuidText(*tenant);
    // Keeps the list non-empty for v4, which the uplink settings below rely on when they take its
    // front element.
    if (applications.empty()) applications.push_back("17c82e96-be03-4f38-aef3-f83d48582d97");
    for (const auto& a : applications) {
      auto uuid = ParseUuid(a);
      if (!uuid) {
        log::With("application", a).Error("bad --application-id: want a UUID");
        return 2;
      }
      // Every application given belongs to the single tenant of --tenant-id, so the tenant must be
      // parsed before this loop.
      settings.applications_v4[UuidText(*uuid)] = settings.tenant_id;
    }
    for (const auto& k : api_keys) settings.api_keys[k] = "";
    // Runs after the admin keys, so a token passed to both options ends up as the tenant's key.
    for (const auto& k : tenant_api_keys) settings.api_keys[k] = settings.tenant_id;
    settings.token_lifetime = std::chrono::seconds(token_lifetime_s);
  } else if (!applications.empty()) {
    // The built-in ids are dropped only when replacements were given; otherwise they stay and also
    // serve as the default for the uplinks.
    settings.applications.clear();
    for (const auto& a : applications) {
      try {
        std::size_t used = 0;
        settings.applications.insert(std::stoll(a, &used));
        // std::stoll stops at the first character that is not a digit: "12abc" yields 12 with used
        // = 2, which differs from the size 5. The throw sends such text to the same error as one
        // without any number.
        if (used != a.size()) throw std::invalid_argument(a);
      } catch (const std::exception&) {
        log::With("application", a).Error("bad --application-id: want a number");
        return 2;
      }
    }
  }
  settings.organization_id = org_id;
  settings.network_server_id = ns_id;
  settings.activate_on_keys = activate_on_keys;

  sim::UplinkSettings uplinks;
  uplinks.broker = broker;
  // Converted through milliseconds so that fractions of a second work: 0.5 becomes 500 ms.
  // Anything finer than a millisecond is cut off.
  uplinks.interval = std::chrono::milliseconds(static_cast<long long>(interval_s * 1000));
  // Needs a non-empty set. v4 leaves the defaults alone, and v3 clears them only when at least one
  // parsed id takes their place.
  uplinks.application_id = *settings.applications.begin();
  uplinks.version = version;
  uplinks.tenant_id = settings.tenant_id;
  // Dereferenced without a check because the v4 branch above has already parsed every entry and
  // returned on a bad one.
  if (version == 4) uplinks.application_uuid = UuidText(*ParseUuid(applications.front()));  // the first one given
  uplinks.topic_style = topic_style;
  uplinks.gateway_id = gateway_id;
  for (const auto& d : uplink_devices) {
    auto dev = sim::ParseUplinkDevice(d);
    if (!dev) {
      log::With("error", dev.error()).Error("bad --uplink");
      return 2;
    }
    uplinks.devices.push_back(*dev);
  }
  // Only this direction is an error: --mqtt without --uplink is accepted, and then no publisher is
  // started.
  if (!uplinks.devices.empty() && broker.empty()) {
    log::Error("--uplink needs --mqtt");
    return 2;
  }

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // New threads inherit this mask, so the gRPC and HTTP threads do not take the signals either.
  // One that arrives during startup stays pending until sigwait collects it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // The API objects keep references to this state, so it is declared before them and destroyed
  // after them on the early returns.
  sim::SimState state(settings);
  const std::string host_for_port =
      rest_addr->host.find(':') != std::string::npos ? "[" + rest_addr->host + "]" : rest_addr->host;
  // Both gRPC front ends are built on the one state, but only the one for the chosen version is
  // registered with the builder.
  sim::NetworkServer network_server(state);
  sim::ApiV4 api_v4(state);
  grpc::ServerBuilder builder;
  int grpc_port = 0;
  if (version == 4) {
    // v4 serves its API on the one address the clients are given.
    grpc_listen = fmt::format("{}:{}", host_for_port, rest_addr->port);
    api_v4.Register(builder);
  } else {
    builder.RegisterService(&network_server);
  }
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (!tls_cert.empty()) {
    auto cert = ReadWholeFile(tls_cert);
    auto key = ReadWholeFile(tls_key);
    if (!cert || !key) {
      log::With("error", cert ? key.error() : cert.error()).Error("bad --tls-cert / --tls-key");
      return 2;
    }
    grpc::SslServerCredentialsOptions tls;
    // The private key comes first in gRPC's key and certificate pair, then the certificate chain.
    tls.pem_key_cert_pairs.push_back({*key, *cert});
    credentials = grpc::SslServerCredentials(tls);
  }
  // grpc_port is written by BuildAndStart, not here, and stays 0 when the address cannot be bound;
  // hence the two conditions after the start.
  builder.AddListeningPort(grpc_listen, credentials, &grpc_port);
  std::unique_ptr<grpc::Server> grpc_server = builder.BuildAndStart();
  if (!grpc_server || grpc_port == 0) {
    log::With("address", grpc_listen).Error("cannot listen for gRPC");
    return 1;
  }

  httplib::Server http;
  // As Go's HTTP server, which ChirpStack v3 is built on: replies are not held back by Nagle's
  // algorithm (cpp-httplib's default would add the client's delayed-ACK time, ~40 ms, to calls).
  http.set_tcp_nodelay(true);
  sim::RestApi api(state);
  std::string http_listen = listen;
  HostPort http_addr = *rest_addr;
  if (version == 4) {
    if (control_listen.empty()) control_listen = fmt::format("{}:8000", host_for_port);
    auto control_addr = SplitHostPort(control_listen);
    if (!control_addr) {
      log::With("error", control_addr.error()).Error("bad --control-listen");
      // gRPC is already serving at this point, so from here on each error return shuts it down
      // first.
      grpc_server->Shutdown();
      return 2;
    }
    http_listen = control_listen;
    http_addr = *control_addr;
    api.InstallControl(http);
  } else {
    api.Install(http);
  }
  // Binding is separate from the listening loop so that a failure shows up here, on the main
  // thread, and can still become exit code 1.
  if (!http.bind_to_port(http_addr.host, http_addr.port)) {
    log::With("address", http_listen)
        .Error(version == 4 ? "cannot listen for the control routes" : "cannot listen for REST");
    grpc_server->Shutdown();
    return 1;
  }
  // A jthread joins in its destructor, and the loop ends only with http.stop(). A return added
  // below this line would have to call that first or hang.
  std::jthread http_thread([&http] { http.listen_after_bind(); });

  std::unique_ptr<sim::UplinkPublisher> publisher;
  if (!uplinks.devices.empty()) {
    publisher = std::make_unique<sim::UplinkPublisher>(uplinks);
    publisher->Start();
  }
  std::string user_names;
  // Joins the names with commas, for example "admin,bob"; the passwords stay out of the log.
  for (const auto& [name, pw] : settings.users) user_names += (user_names.empty() ? "" : ",") + name;
  // Logged only once both servers are bound, so a script that waits for this line can connect
  // right after it.
  log::With("version", version)
      .With(version == 4 ? "control" : "rest", http_listen)
      .With("grpc", grpc_listen)
      .With("users", user_names)
      .With("profiles", static_cast<int>(settings.profiles.size()))
      .With("uplinkDevices", static_cast<int>(uplinks.devices.size()))
      .Info("chirpstack-sim ready");

  int sig = 0;
  sigwait(&set, &sig);
  log::With("signal", sig).Info("chirpstack-sim stopping");
  // The publisher stops before the servers, so no uplinks go out while they shut down.
  if (publisher) publisher->Stop();
  // Calls still running get up to one second to finish; gRPC cancels them after that, so an open
  // call cannot hold up the exit.
  grpc_server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  http.stop();
  log::Info("chirpstack-sim stopped");
  // Nothing to save; clients that keep connections alive would hold the HTTP workers for their
  // keep-alive time, so leave without joining them.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
