// The real daemon's web server under hostile clients on loopback: oversized heads, slow and idle
// connections, large and nested bodies, password guessing, configuration saves the start would
// refuse. Memory is judged by the daemon's VmHWM from /proc.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace kestor::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A raw loopback connection with deadlines on every read and write.
class Conn {
 public:
  // `from`: the loopback address the connection comes from (127.0.0.x works on Linux loopback).
  explicit Conn(int port, std::chrono::milliseconds timeout = 10s, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until the peer closes, the timeout passes, or a whole response (by Content-Length) is in.
  std::string ReadResponse() {
    std::string out;
    char buf[8192];
    for (;;) {
      const auto head_end = out.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto cl = out.find("Content-Length: ");
        if (cl != std::string::npos && cl < head_end) {
          const std::size_t len = std::stoul(out.substr(cl + 16));
          if (out.size() >= head_end + 4 + len) return out;
        }
      }
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

Reply Parse(const std::string& raw) {
  Reply r;
  if (raw.rfind("HTTP/1.1 ", 0) == 0) r.status = std::stoi(raw.substr(9, 3));
  const auto end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end);
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  return r;
}

Reply Call(int port, const std::string& method, const std::string& path, const std::string& body = "",
           const std::vector<std::string>& headers = {}, const char* from = nullptr) {
  Conn c(port, 10s, from);
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  c.Send(req);  // a server that refuses the request may stop reading it; its answer is still read
  return Parse(c.ReadResponse());
}

long StatusKiB(pid_t pid, const std::string& key) { return ProcStatusKiB(pid, key); }
long VmHwmKiB(pid_t pid) { return StatusKiB(pid, "VmHWM"); }

// Aliases nested nine deep, nine to a level: a few hundred bytes that stand for 9^9 nodes.
std::string AliasBomb() {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    text += fmt::format("a{}: &a{} [", i, i);
    for (int j = 0; j < 9; ++j) text += fmt::format("{}*a{}", j == 0 ? "" : ", ", i - 1);
    text += "]\n";
  }
  return text;
}

constexpr long kMemoryHeadroomKiB = 64 * 1024;

class DaemonLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    dirs_.WriteConfig(
        fmt::format("dataDir: data\nhttp:\n  listenAddr: 127.0.0.1:{}\nmodbus:\n  disabled: true\n"
                    "files:\n  network: {}\nchirpstack:\n  username: admin\n  password: s3cret-pw\n"
                    "  broker: tcp://127.0.0.1:{}\n",
                    port_, (dirs_ / "dhcpcd.conf").string(), FreePort()));
    daemon_ = dirs_.Start();
    ASSERT_TRUE(daemon_.WaitForOutput("Http Server running at ")) << daemon_.PlainOutput();
    ASSERT_TRUE(WaitFor([&] { return Call(port_, "GET", "/version").status == 200; })) << daemon_.PlainOutput();
    baseline_kib_ = VmHwmKiB(daemon_.Pid());
    ASSERT_GT(baseline_kib_, 0);
  }
  std::string Token() {
    auto r = Call(port_, "POST", "/api/login", R"({"user":"admin","password":"s3cret-pw"})");
    if (r.status != 200) return "";
    return nlohmann::json::parse(r.body).value("access_token", "");
  }
  long GrowthKiB() { return VmHwmKiB(daemon_.Pid()) - baseline_kib_; }

  DaemonDirs dirs_;
  int port_ = 0;
  Process daemon_;
  long baseline_kib_ = 0;
};

TEST_F(DaemonLimits, HeadsWithTooManyOrTooLongHeadersAre431AndCostNoMemory) {
  // Many connections sending header lines without end: each is answered 431 once past the
  // bounds, and the daemon's peak memory stays near where it was.
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 16; ++i) {
    conns.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(conns.back()->Connected());
    ASSERT_TRUE(conns.back()->Send("GET /version HTTP/1.1\r\nHost: x\r\n"));
  }
  std::string lines;
  for (int i = 0; i < 4096; ++i) lines += "X-Filler: 0123456789\r\n";  // 96 KiB per send
  std::vector<bool> sending(conns.size(), true);
  for (int round = 0; round < 40; ++round) {
    for (std::size_t i = 0; i < conns.size(); ++i) {
      // A failed send: the server stopped reading, it has answered already.
      if (sending[i]) sending[i] = conns[i]->Send(lines);
    }
  }
  for (auto& c : conns) {
    EXPECT_EQ(Parse(c->ReadResponse()).status, 431);
  }
  EXPECT_LT(GrowthKiB(), kMemoryHeadroomKiB);

  // Few but long lines: the total size is bounded too.
  Conn c(port_);
  std::string head = "GET /version HTTP/1.1\r\n";
  for (int i = 0; i < 8; ++i) head += "X-Long: " + std::string(7000, 'a') + "\r\n";
  c.Send(head + "\r\n");
  EXPECT_EQ(Parse(c.ReadResponse()).status, 431);
  // A normal request is still served.
  EXPECT_EQ(Call(port_, "GET", "/version").status, 200);
}

TEST_F(DaemonLimits, SlowAndIdleClientsDoNotStopTheApi) {
  // 64 clients dribble header bytes and 300 more stay idle; /version answers throughout.
  std::vector<std::unique_ptr<Conn>> slow, idle;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(slow.back()->Connected());
    ASSERT_TRUE(slow.back()->Send("GET /version HTTP/1.1\r\nX-Slow: "));
  }
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(idle.back()->Connected());
  }
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    while (!stop) {
      for (auto& c : slow) c->Send("a");
      std::this_thread::sleep_for(100ms);  // the slow clients' pace, not a wait for readiness
    }
  });
  for (int i = 0; i < 20; ++i) {
    Conn c(port_, 2s);
    ASSERT_TRUE(c.Send("GET /version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(Parse(c.ReadResponse()).status, 200) << "request " << i;
  }
  stop = true;
  dribble.join();
}

TEST_F(DaemonLimits, BodiesAreBoundedBeforeTheyAreRead) {
  // A 16 MiB login body of nested brackets: refused by its length, never read or decoded.
  const std::string nested(16 * 1024 * 1024, '[');
  EXPECT_EQ(Call(port_, "POST", "/api/login", nested).status, 413);
  // Above the small login cap.
  EXPECT_EQ(Call(port_, "POST", "/api/login", std::string(8192, ' ')).status, 413);
  // A protected route without a token: 401 without reading the body.
  EXPECT_EQ(Call(port_, "POST", "/api/file?key=network", nested).status, 401);
  // Nested JSON within the cap is refused by its depth.
  auto deep = Call(port_, "POST", "/api/login", std::string(3000, '['));
  EXPECT_EQ(deep.status, 500);
  // With a token: a nested YAML body to the configuration save is refused within its budget.
  const std::string token = Token();
  ASSERT_FALSE(token.empty());
  const std::string yaml = "a: " + std::string(2500000, '[') + std::string(2500000, ']') + "\n";
  auto saved = Call(port_, "POST", "/api/file?key=config", yaml, {"Authorization: Bearer " + token});
  EXPECT_EQ(saved.status, 400);
  EXPECT_LT(GrowthKiB(), kMemoryHeadroomKiB);
  EXPECT_EQ(Call(port_, "GET", "/version").status, 200);
}

// Chunked encoding of `body` in pieces of `piece` bytes.
std::string Chunked(std::string_view body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const auto part = body.substr(at, piece);
    out += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
  }
  return out + "0\r\n\r\n";
}

TEST_F(DaemonLimits, SlowBodiesOnEveryRouteDoNotStopTheApi) {
  const std::string token = Token();
  ASSERT_FALSE(token.empty());
  // More slow bodies than there are workers, on the login (chunked, or waiting for "100 Continue")
  // and on a protected route with a valid token: each sends a byte now and then.
  const std::vector<std::string> heads = {
      "POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST /api/login HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 40\r\n\r\n",
      "POST /api/file?key=network HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
          "\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST /api/file?key=network HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
          "\r\nContent-Length: 100000\r\n\r\n",
  };
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < 80; ++i) {
    slow.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(slow.back()->Connected());
    ASSERT_TRUE(slow.back()->Send(heads[i % heads.size()]));
  }
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    for (int round = 0; !stop; ++round) {
      for (std::size_t i = 0; i < slow.size(); ++i) slow[i]->Send(i % 2 == 0 ? "1\r\n \r\n" : " ");
      std::this_thread::sleep_for(500ms);  // the slow clients' pace, not a wait for readiness
    }
  });
  int served = 0;
  for (int i = 0; i < 10; ++i) {
    Conn c(port_, 3s);
    c.Send("GET /version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (Parse(c.ReadResponse()).status == 200) ++served;
  }
  stop = true;
  dribble.join();
  EXPECT_EQ(served, 10);
}

TEST_F(DaemonLimits, ChunkedAndContinuedBodiesAreServed) {
  const std::string login = R"({"user":"admin","password":"s3cret-pw"})";
  // "100 Continue" comes from the front before the body is sent, once only.
  Conn expect(port_);
  ASSERT_TRUE(
      expect.Send(fmt::format("POST /api/login HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                              "Content-Length: {}\r\nConnection: close\r\n\r\n",
                              login.size())));
  char interim[64] = {};
  const ssize_t n = ::recv(expect.Fd(), interim, sizeof interim - 1, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(interim, static_cast<std::size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(expect.Send(login));
  const std::string answer = expect.ReadResponse();
  EXPECT_EQ(Parse(answer).status, 200) << answer;
  EXPECT_THAT(answer, Not(HasSubstr("100 Continue")));

  // A chunked login, and a chunked upload of 1 MiB with a token.
  auto chunked = [&](const std::string& path, const std::string& body, const std::string& extra) {
    Conn c(port_);
    c.Send("POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n" + extra +
           "\r\n" + Chunked(body, 1000));
    return Parse(c.ReadResponse());
  };
  const Reply logged_in = chunked("/api/login", login, "");
  ASSERT_EQ(logged_in.status, 200) << logged_in.body;
  const std::string token = nlohmann::json::parse(logged_in.body).value("access_token", "");
  const std::string upload = "# " + std::string(1024 * 1024, 'u') + "\n";
  EXPECT_EQ(chunked("/api/file?key=network", upload, "Authorization: Bearer " + token + "\r\n").status, 200);
  EXPECT_EQ(ReadFile(dirs_ / "dhcpcd.conf"), upload);
  // Beyond the login's size, chunked: refused without waiting for the rest.
  EXPECT_EQ(chunked("/api/login", std::string(5000, ' '), "").status, 413);
  // A large chunked body without a token: refused with 401, not read.
  EXPECT_EQ(chunked("/api/file?key=network", upload, "").status, 401);
}

// `count` connections from the loopback address `from`, each holding the first byte of a request
// head; a thread reopens every one the server closes, as a client that wants the server's whole
// connection table would.
class HeadFlood {
 public:
  HeadFlood(int port, const char* from, std::size_t count) : port_(port), from_(from), conns_(count) {
    thread_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
  }
  // Whether as many connections were opened as the flood holds.
  bool Filled() const { return filled_; }

 private:
  void Run(const std::stop_token& stop) {
    std::vector<pollfd> fds;
    std::size_t opened_total = 0;
    while (!stop.stop_requested()) {
      const auto round_end = std::chrono::steady_clock::now() + 50ms;
      // 200 (re)opened every 50 ms at most: a pace the accept queue takes, so that what is measured
      // is the server's table, not the kernel's queue in front of it.
      std::size_t opened = 0;
      for (auto& c : conns_) {
        if (c || opened == 200) continue;
        c = std::make_unique<Conn>(port_, 1s, from_);
        ++opened;
        if (!c->Connected() || !c->Send("G")) c.reset();
      }
      opened_total += opened;
      if (opened_total >= conns_.size()) filled_ = true;
      fds.clear();
      for (const auto& c : conns_) fds.push_back({c ? c->Fd() : -1, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 50);
      char byte;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents != 0 && ::recv(fds[i].fd, &byte, 1, MSG_DONTWAIT) <= 0) conns_[i].reset();
      }
      std::this_thread::sleep_until(round_end);  // the flood's pace
    }
  }

  int port_;
  const char* from_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::atomic<bool> filled_{false};
  std::jthread thread_;
};

TEST_F(DaemonLimits, OneAddressCannotTakeTheWholeConnectionTable) {
  // More connections from 127.0.0.1 than the server's table holds, reopened as the server closes
  // them; meanwhile a client on 127.0.0.2 asks for /version again and again.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 16384);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_GT(lim.rlim_cur, 4096u + 512u) << "the test cannot open enough sockets";
  HeadFlood flood(port_, "127.0.0.1", 4096 + 300);
  ASSERT_TRUE(WaitFor([&] { return flood.Filled(); }, 60s));
  int served = 0;
  for (int i = 0; i < 20; ++i) {
    Conn probe(port_, 3s, "127.0.0.2");
    probe.Send("GET /version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (Parse(probe.ReadResponse()).status == 200) ++served;
  }
  EXPECT_EQ(served, 20);
}

TEST_F(DaemonLimits, MemoryOfLargeRequestsIsGivenBack) {
  const std::string token = Token();
  ASSERT_FALSE(token.empty());
  const long rss_before = StatusKiB(daemon_.Pid(), "VmRSS");
  const std::string big(16 * 1024 * 1024, 'x');
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Call(port_, "POST", "/api/file?key=network", big, {"Authorization: Bearer " + token}).status, 200);
  }
  // Each body took 16 MiB and more while it was read; once the handler is done (just after the
  // answer went out) the daemon is back near where it started.
  EXPECT_GT(VmHwmKiB(daemon_.Pid()) - baseline_kib_, 16 * 1024);
  long growth = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        growth = StatusKiB(daemon_.Pid(), "VmRSS") - rss_before;
        return growth < 8 * 1024;
      },
      5s))
      << growth << " KiB kept";
}

TEST_F(DaemonLimits, NoPasswordInTheLogAndFailedLoginsAreLoggedAndSlowedDown) {
  // A malformed login body: the parser's error must not carry the password to the log.
  auto bad = Call(port_, "POST", "/api/login", R"({"user":"admin","password":"hunter2)");
  EXPECT_EQ(bad.status, 500);
  EXPECT_THAT(bad.body, Not(HasSubstr("hunter2")));

  // Failed logins: logged with address and user, never the password; then slowed down.
  int refused = 0;
  std::string retry_after;
  for (int i = 0; i < 30 && retry_after.empty(); ++i) {
    auto r = Call(port_, "POST", "/api/login", R"({"user":"mallory","password":"guess-pw-1"})");
    if (r.status == 400) ++refused;
    if (r.status == 429) {
      const auto at = r.head.find("Retry-After: ");
      ASSERT_NE(at, std::string::npos) << r.head;
      retry_after = r.head.substr(at + 13, r.head.find("\r\n", at) - at - 13);
    }
  }
  EXPECT_GT(refused, 0);
  ASSERT_FALSE(retry_after.empty()) << "no 429 after 30 failed logins";
  EXPECT_LE(std::stoi(retry_after), 30);
  ASSERT_TRUE(daemon_.WaitForOutput("Failed login", 5s));
  // The right password is let in again once the wait is over.
  EXPECT_TRUE(WaitFor([&] { return !Token().empty(); }, 40s));

  const std::string out = daemon_.PlainOutput();
  EXPECT_THAT(out, HasSubstr("user=mallory"));
  EXPECT_THAT(out, HasSubstr("remote=127.0.0.1"));
  EXPECT_THAT(out, Not(HasSubstr("hunter2")));
  EXPECT_THAT(out, Not(HasSubstr("guess-pw-1")));
  EXPECT_THAT(out, Not(HasSubstr("s3cret-pw")));
}

TEST_F(DaemonLimits, PasswordGuessesFromManyAddressesAreBoundedPerNetworkAndOverall) {
  const std::string good = R"({"user":"admin","password":"s3cret-pw"})";
  const std::string guess = R"({"user":"admin","password":"guess"})";
  // A known address: it logged in before the guessing starts.
  ASSERT_EQ(Call(port_, "POST", "/api/login", good, {}, "127.0.0.3").status, 200);
  // Guesses: `tries` from each address `addr` gives; counts the password checks (400) and the
  // attempts held back (429).
  struct Counts {
    int checked = 0, held = 0, other = 0;
  };
  auto guesses = [&](int addresses, int tries, auto addr) {
    Counts n;
    for (int a = 0; a < addresses; ++a) {
      const std::string from = addr(a);
      for (int i = 0; i < tries; ++i) {
        const int status = Call(port_, "POST", "/api/login", guess, {}, from.c_str()).status;
        (status == 400 ? n.checked : status == 429 ? n.held : n.other) += 1;
      }
    }
    return n;
  };
  // 200 addresses of one /24, 10 guesses each: within the network's budget, not 2,000 checks.
  const auto start = std::chrono::steady_clock::now();
  const Counts one_network = guesses(200, 10, [](int a) { return fmt::format("127.0.1.{}", a + 1); });
  auto seconds_since_start = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count() + 1;
  };
  EXPECT_EQ(one_network.other, 0);
  EXPECT_EQ(one_network.checked + one_network.held, 2000);
  EXPECT_LE(one_network.checked, 30 + seconds_since_start() / 2) << one_network.held << " held back";
  // 200 networks, 10 guesses each: within the overall budget.
  const Counts networks = guesses(200, 10, [](int a) { return fmt::format("127.0.{}.1", a + 10); });
  EXPECT_EQ(networks.other, 0);
  EXPECT_LE(one_network.checked + networks.checked, 100 + seconds_since_start()) << networks.held << " held back";
  // The known address is not held back by the others' guessing; a new one gets in within seconds.
  EXPECT_EQ(Call(port_, "POST", "/api/login", good, {}, "127.0.0.3").status, 200);
  const Reply held = Call(port_, "POST", "/api/login", good, {}, "127.0.5.5");
  if (held.status == 429) {
    EXPECT_THAT(held.head + "\r\n", HasSubstr("\r\nRetry-After: 1\r\n"));  // the overall budget's refill
  }
  EXPECT_TRUE(WaitFor([&] { return Call(port_, "POST", "/api/login", good, {}, "127.0.5.5").status == 200; }, 10s));
}

TEST_F(DaemonLimits, ConfigSaveRefusesWhatTheStartRefuses) {
  const std::string token = Token();
  ASSERT_FALSE(token.empty());
  const std::string original = ReadFile(dirs_ / "modbus-server.yml");
  const std::string laughs = AliasBomb();
  for (const std::string& body : {std::string("modbus: {baud: abc}\n"), laughs}) {
    auto r = Call(port_, "POST", "/api/file?key=config", body, {"Authorization: Bearer " + token});
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_THAT(r.body, HasSubstr("validation failed: ")) << body;
    EXPECT_EQ(ReadFile(dirs_ / "modbus-server.yml"), original);
  }
  EXPECT_LT(GrowthKiB(), kMemoryHeadroomKiB);
}

// A configuration the start accepts, one setting changed at a time.
struct Settings {
  std::string data_dir = "data";
  std::string http_addr = fmt::format("127.0.0.1:{}", FreePort());
  std::string tcp_addr;  // empty: no Modbus TCP
  std::string broker = fmt::format("tcp://127.0.0.1:{}", FreePort());
  std::string password = "s3cret-pw";
  std::string chirpstack_extra;  // further lines of the chirpstack section

  std::string Text() const {
    return fmt::format(
        "dataDir: {}\nhttp:\n  listenAddr: {}\nmodbus:\n  disabled: true\n{}"
        "chirpstack:\n  username: admin\n  password: '{}'\n  broker: {}\n{}",
        data_dir, http_addr, tcp_addr.empty() ? "" : "  tcp:\n    listenAddr: " + tcp_addr + "\n", password, broker,
        chirpstack_extra);
  }
};

// Settings the start refuses after the decode: each is refused by the save with its reason, and the
// start with the same text does end with an error (the box would crash-loop under systemd).
TEST_F(DaemonLimits, ConfigSaveRefusesSettingsTheStartRefusesAfterTheDecode) {
  const std::string token = Token();
  ASSERT_FALSE(token.empty());
  const std::string original = ReadFile(dirs_ / "modbus-server.yml");
  auto with = [](auto change) {
    Settings s;
    change(s);
    return s.Text();
  };
  struct Case {
    const char* name;
    std::string body;
    std::string reason;
  };
  const Case cases[] = {
      {"Modbus TCP port above 65535", with([](Settings& s) { s.tcp_addr = "127.0.0.1:99999"; }),
       "modbus.tcp.listenAddr: listen tcp 127.0.0.1:99999: invalid port"},
      {"Modbus TCP address without a port", with([](Settings& s) { s.tcp_addr = "nonsense"; }),
       "modbus.tcp.listenAddr: listen tcp nonsense: missing port in address"},
      {"web address without a port", with([](Settings& s) { s.http_addr = "nonsense"; }),
       "http.listenAddr: listen tcp nonsense: missing port in address"},
      {"web port above 65535", with([](Settings& s) { s.http_addr = "127.0.0.1:65536"; }),
       "http.listenAddr: listen tcp 127.0.0.1:65536: invalid port"},
      {"broker scheme", with([](Settings& s) { s.broker = "gopher://127.0.0.1:1883"; }),
       "chirpstack: unsupported broker URL scheme \"gopher\""},
      {"client certificate that does not exist", with([](Settings& s) {
         s.chirpstack_extra = "  mqttCert: /nonexistent/c.pem\n  mqttKey: /nonexistent/k.pem\n";
       }),
       "chirpstack: failed to load TLS keys for MQTT client: open /nonexistent/c.pem: "},
      {"data folder below a regular file", with([](Settings& s) { s.data_dir = "plain-file/data"; }),
       "dataDir: mkdir plain-file: "},
  };
  // The starts with these texts run side by side (each stops within seconds).
  std::vector<std::unique_ptr<DaemonDirs>> start_dirs;
  std::vector<Process> starts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dirs_ / "plain-file") << "not a folder\n";
    auto r = Call(port_, "POST", "/api/file?key=config", c.body, {"Authorization: Bearer " + token});
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_THAT(nlohmann::json::parse(r.body).value("error", ""), HasSubstr("validation failed: " + c.reason))
        << c.body;
    EXPECT_EQ(ReadFile(dirs_ / "modbus-server.yml"), original);

    // The start with this text fails: the check refuses nothing the start would accept.
    auto& other = *start_dirs.emplace_back(std::make_unique<DaemonDirs>());
    other.WriteConfig(c.body);
    std::ofstream(other / "plain-file") << "not a folder\n";
    starts.push_back(other.Start());
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(starts[i].Wait(30s), 1) << starts[i].PlainOutput();
  }

  // Texts that would leave the web UI without a login: refused with the reason.
  for (const std::string& body : {std::string(), with([](Settings& s) { s.password.clear(); })}) {
    auto r = Call(port_, "POST", "/api/file?key=config", body, {"Authorization: Bearer " + token});
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_THAT(r.body, HasSubstr("validation failed: the web UI would have no login: ")) << body;
  }
  // A text the start accepts is saved.
  const std::string good = Settings().Text();
  EXPECT_EQ(Call(port_, "POST", "/api/file?key=config", good, {"Authorization: Bearer " + token}).status, 200);
  EXPECT_EQ(ReadFile(dirs_ / "modbus-server.yml"), good);
}

// The value of header `name` in a reply head; empty when absent.
std::string HeaderOf(const Reply& r, const std::string& name) {
  const auto at = r.head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 4;
  return r.head.substr(start, r.head.find("\r\n", start) - start);
}

TEST(DaemonCors, EveryOriginWithoutCredentialsByDefaultAndOnlyListedOnesWithThem) {
  struct Case {
    const char* name;
    std::string setting;  // the http section's extra line
    std::string origin;
    std::string allow_origin;  // empty: none
    std::string credentials;   // empty: none
  };
  const Case cases[] = {
      {"default", "", "http://evil.example", "*", ""},
      {"listed origin", "  corsOrigins: [https://ui.example, http://127.0.0.1:3000]\n", "https://UI.example",
       "https://UI.example", "true"},
      {"origin not listed", "  corsOrigins: [https://ui.example]\n", "http://evil.example", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonDirs dirs;
    const int port = FreePort();
    dirs.WriteConfig(
        fmt::format("dataDir: data\nhttp:\n  listenAddr: 127.0.0.1:{}\n{}modbus:\n  disabled: true\n"
                    "chirpstack:\n  username: admin\n  password: pw\n  broker: tcp://127.0.0.1:{}\n",
                    port, c.setting, FreePort()));
    auto daemon = dirs.Start();
    ASSERT_TRUE(daemon.WaitForOutput("Http Server running at ")) << daemon.PlainOutput();
    ASSERT_TRUE(WaitFor([&] { return Call(port, "GET", "/version").status == 200; }));
    // A login from the page of another origin, and its preflight.
    const Reply login =
        Call(port, "POST", "/api/login", R"({"user":"admin","password":"pw"})", {"Origin: " + c.origin});
    EXPECT_EQ(login.status, 200);
    const Reply preflight = Call(port, "OPTIONS", "/api/login", "",
                                 {"Origin: " + c.origin, "Access-Control-Request-Method: POST",
                                  "Access-Control-Request-Headers: content-type"});
    for (const Reply& r : {login, preflight}) {
      EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Origin"), c.allow_origin) << r.head;
      EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Credentials"), c.credentials) << r.head;
    }
  }
}

// Device names come from the configuration file, edited by hand or through the UI: whatever bytes
// they hold, /metrics stays one series per line and the points list defuses what a spreadsheet
// would run.
TEST(DaemonExports, DeviceNamesWithControlCharactersAreNeverPassedOnRaw) {
  DaemonDirs dirs;
  const int port = FreePort();
  dirs.WriteConfig(
      fmt::format("dataDir: data\nhttp:\n  listenAddr: 127.0.0.1:{}\nmodbus:\n  disabled: true\n"
                  "chirpstack:\n  username: admin\n  password: pw\n  broker: tcp://127.0.0.1:{}\n"
                  "mapping:\n  - devEUI: '0102030405060708'\n    devName: \"a\\rfake_metric 1\\x01\"\n"
                  "    register: [{{addr: 10, type: uint16, value: object.t}}]\n"
                  "  - devEUI: '0102030405060709'\n    devName: \"\\t=HYPERLINK(1)\"\n"
                  "    register: [{{addr: 11, type: uint16, value: object.t}}]\n",
                  port, FreePort()));
  auto daemon = dirs.Start();
  ASSERT_TRUE(daemon.WaitForOutput("Http Server running at ")) << daemon.PlainOutput();
  ASSERT_TRUE(WaitFor([&] { return Call(port, "GET", "/version").status == 200; }));

  const Reply metrics = Call(port, "GET", "/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.body.find('\r'), std::string::npos);
  EXPECT_EQ(metrics.body.find('\x01'), std::string::npos);
  EXPECT_THAT(metrics.body, HasSubstr("name=\"a\xEF\xBF\xBD"
                                      "fake_metric 1\xEF\xBF\xBD\""));

  const std::string login = Call(port, "POST", "/api/login", R"({"user":"admin","password":"pw"})").body;
  const std::string token = nlohmann::json::parse(login).value("access_token", "");
  const Reply csv = Call(port, "GET", "/api/registers.csv", "", {"Authorization: Bearer " + token});
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_THAT(csv.body, HasSubstr(",\"a\rfake_metric 1\xEF\xBF\xBD\","));
  EXPECT_THAT(csv.body, HasSubstr(",\"'\t=HYPERLINK(1)\","));
  EXPECT_EQ(csv.body.find('\x01'), std::string::npos);
}

TEST(DaemonConfigBudget, AnAliasBombEndsTheStartWithAClearError) {
  DaemonDirs dirs;
  const std::string laughs = AliasBomb();
  dirs.WriteConfig("modbus:\n  disabled: true\n" + laughs);
  auto p = dirs.Start();
  EXPECT_EQ(p.Wait(20s), 1) << p.PlainOutput();
  EXPECT_THAT(p.PlainOutput(), HasSubstr("the document expands to more than"));
}

}  // namespace
}  // namespace kestor::test
