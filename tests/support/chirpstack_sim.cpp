/*
 * Runs a chirpstack-sim process on a loopback address of its own and drives it over HTTP. The
 * constructor picks an address where ports 8000 and 8080 can be bound, launches the simulator
 * there and tries again elsewhere if that fails. Get, Put, Post and Delete then talk to paths
 * under /sim/ on the control port, each over a new client.
 */
#include "support/chirpstack_sim.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

namespace kestor::test {
namespace {

// The socket is closed again before returning, so a true result reserves nothing; the
// constructor's retries cover an address lost in between.
bool CanBind(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string FreeLoopbackHost() {
  std::random_device rd;
  std::mt19937 gen(rd() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> octet(1, 254);
  for (int i = 0; i < 100; ++i) {
    const std::string host =
        "127." + std::to_string(octet(gen)) + "." + std::to_string(octet(gen)) + "." + std::to_string(octet(gen));
    if (CanBind(host, 8000) && CanBind(host, 8080)) return host;
  }
  throw std::runtime_error("no free loopback address for the simulator");
}

ChirpstackSim::ChirpstackSim(std::vector<std::string> extra_args) {
  for (std::size_t i = 0; i + 1 < extra_args.size(); ++i) {
    if (extra_args[i] == "--version" && extra_args[i + 1] == "4") control_port_ = 8000;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    host_ = FreeLoopbackHost();
    if (Launch(extra_args)) return;
    proc_.Kill();  // lost a race for the address: try another one
  }
  throw std::runtime_error("chirpstack-sim did not start");
}

// Ready means three things in turn: the log line appeared, both ports accept connections, and the
// process is still alive. The last check catches a simulator that died while something else
// answered on its ports.
bool ChirpstackSim::Launch(const std::vector<std::string>& extra_args) {
  std::vector<std::string> argv = {CHIRPSTACK_SIM_PATH, "--listen", host_ + ":8080"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  proc_ = Process::Start(argv);
  return proc_.WaitForOutput("chirpstack-sim ready", 10s) &&
         WaitFor([&] { return CanConnect(host_, 8080) && CanConnect(host_, 8000); }, 10s) && proc_.Running();
}

// Keeps host_, so clients configured with the address can reconnect. Unlike the constructor it
// tries no other address and reports failure as false.
bool ChirpstackSim::Restart(std::vector<std::string> extra_args) {
  proc_.Kill();
  return Launch(extra_args);
}

ChirpstackSim::~ChirpstackSim() {
  if (proc_.Running()) {
    proc_.Signal(SIGTERM);
    if (proc_.Wait(5s) == -1) proc_.Kill();
  }
}

// Throws on no answer or a status other than 200, while the writing calls below return the status,
// or 0 when no answer came.
nlohmann::json ChirpstackSim::Get(const std::string& path) {
  httplib::Client c(host_, control_port_);
  auto res = c.Get(("/sim/" + path).c_str());
  if (!res || res->status != 200) throw std::runtime_error("GET /sim/" + path + " failed");
  return nlohmann::json::parse(res->body);
}

int ChirpstackSim::Put(const std::string& path, const std::string& body) {
  httplib::Client c(host_, control_port_);
  auto res = c.Put(("/sim/" + path).c_str(), body, "application/json");
  return res ? res->status : 0;
}

int ChirpstackSim::Post(const std::string& path, const std::string& body) {
  httplib::Client c(host_, control_port_);
  auto res = c.Post(("/sim/" + path).c_str(), body, "application/json");
  return res ? res->status : 0;
}

int ChirpstackSim::Delete(const std::string& path) {
  httplib::Client c(host_, control_port_);
  auto res = c.Delete(("/sim/" + path).c_str());
  return res ? res->status : 0;
}

}  // namespace kestor::test
