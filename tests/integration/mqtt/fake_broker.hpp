#pragma once
// A scripted MQTT 3.1.1 broker for the one case a real broker will not produce: a subscription the
// broker refuses (SUBACK return code 0x80). It accepts connections on a loopback port, answers
// CONNECT with CONNACK "accepted" and every SUBSCRIBE with a failure, and records the filters asked
// for. One connection at a time.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestor::test {

class RefusingBroker {
 public:
  RefusingBroker();
  ~RefusingBroker();
  int Port() const { return port_; }
  std::string Url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Subscriptions() const;

 private:
  void Serve(std::stop_token stop);
  void Session(int fd, const std::stop_token& stop);

  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> subscriptions_;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace kestor::test
