#pragma once
// A scripted MQTT broker for the cases a real broker will not produce: a subscription the broker
// refuses (SUBACK return code 0x80), and a broker that only speaks MQTT 3.1. It accepts connections
// on a loopback port, answers CONNECT with CONNACK "accepted" (or, when only 3.1 is spoken, with
// "unacceptable protocol version" to any other level) and every SUBSCRIBE with a failure, and
// records the protocol levels and filters asked for. One connection at a time.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestor::test {

class RefusingBroker {
 public:
  // port 0: a free one; else that port (e.g. where a real broker ran before).
  explicit RefusingBroker(bool only_mqtt31 = false, int port = 0);
  ~RefusingBroker();
  int Port() const { return port_; }
  std::string Url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Subscriptions() const;
  // The protocol level of every CONNECT: 4 for MQTT 3.1.1, 3 for MQTT 3.1.
  std::vector<int> ProtocolLevels() const;
  // Closes the current connection, as a broker restart would.
  void DropConnection() { drop_ = true; }

 private:
  void Serve(std::stop_token stop);
  void Session(int fd, const std::stop_token& stop);

  bool only_mqtt31_;
  std::atomic<bool> drop_ = false;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> subscriptions_;  // guarded by mu_
  std::vector<int> levels_;                 // guarded by mu_
  std::jthread thread_;
};

}  // namespace kestor::test
