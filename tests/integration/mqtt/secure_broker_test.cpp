// The daemon binary against a real mosquitto that wants a password, TLS or a client certificate,
// configured by the test: it connects, subscribes and stores an uplink with the right settings,
// names the reason on every retry with wrong ones, and never logs a password or key material.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <sstream>

#include "support/pki.hpp"
#include "support/process.hpp"

namespace kestor::test {
namespace {

constexpr const char* kPassword = "S3cret-Pw";
constexpr const char* kWrongPassword = "Wr0ng-Pw";
constexpr const char* kDevEui = "0102030405060708";

// What a case sets up, built from the test's files.
struct BrokerSetup {
  std::string listener;                // mosquitto's listener lines
  std::string broker;                  // chirpstack.broker; "{port}" is replaced
  std::string settings;                // more chirpstack settings, YAML lines indented by two
  std::vector<std::string> publisher;  // mosquitto_pub options that reach the broker
};

struct Case {
  const char* name;
  std::function<BrokerSetup(const TestPki&, const std::string& passwd)> setup;
  const char* warning;  // nullptr: connects and stores the uplink; else each retry warns with this text
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string Tls(const TestPki& pki, const std::string& cert, bool require_certificate = false) {
  return "allow_anonymous true\ncafile " + pki.CaCert() + "\ncertfile " + cert + "\nkeyfile " + pki.ServerKey() + "\n" +
         (require_certificate ? "require_certificate true\n" : "");
}
std::string Passwd(const std::string& passwd) { return "allow_anonymous false\npassword_file " + passwd + "\n"; }
std::vector<std::string> TlsPublisher(const TestPki& pki, bool client_cert = false) {
  std::vector<std::string> v = {"--cafile", pki.CaCert()};
  if (client_cert) v.insert(v.end(), {"--cert", pki.ClientCert(), "--key", pki.ClientKey()});
  return v;
}
std::string KeyPair(const std::string& cert, const std::string& key) {
  return "  mqttCert: " + cert + "\n  mqttKey: " + key + "\n";
}

const Case kCases[] = {
    {"PasswordFromSettings",
     [](const TestPki&, const std::string& pw) {
       return BrokerSetup{Passwd(pw),
                          "tcp://127.0.0.1:{port}",
                          "  mqttUsername: bob\n  mqttPassword: " + std::string(kPassword) + "\n",
                          {"-u", "bob", "-P", kPassword}};
     },
     nullptr},
    {"PasswordFromBrokerUrl",
     [](const TestPki&, const std::string& pw) {
       return BrokerSetup{Passwd(pw),
                          "tcp://bob:" + std::string(kPassword) + "@127.0.0.1:{port}",
                          "",
                          {"-u", "bob", "-P", kPassword}};
     },
     nullptr},
    {"WrongPassword",
     [](const TestPki&, const std::string& pw) {
       return BrokerSetup{Passwd(pw),
                          "tcp://127.0.0.1:{port}",
                          "  mqttUsername: bob\n  mqttPassword: " + std::string(kWrongPassword) + "\n",
                          {}};
     },
     "CONNACK return code: not authorized: wrong user name or password"},
    {"NoPassword",
     [](const TestPki&, const std::string& pw) {
       return BrokerSetup{Passwd(pw), "tcp://127.0.0.1:{port}", "", {}};
     },
     "CONNACK return code: not authorized: the broker wants a user name and password"},
    {"TlsWithTheCa",
     [](const TestPki& pki, const std::string&) {
       return BrokerSetup{Tls(pki, pki.ServerCert()), "mqtts://127.0.0.1:{port}",
                          "  mqttCaCert: " + pki.CaCert() + "\n", TlsPublisher(pki)};
     },
     nullptr},
    {"TlsWithAnotherCa",
     [](const TestPki& pki, const std::string&) {
       return BrokerSetup{Tls(pki, pki.ServerCert()),
                          "ssl://127.0.0.1:{port}",
                          "  mqttCaCert: " + pki.OtherCaCert() + "\n",
                          {}};
     },
     "TCP/TLS connect failure: unknown CA: the broker's certificate is not signed by the CA in "},
    {"TlsWithTheSystemRoots",
     [](const TestPki& pki, const std::string&) {
       return BrokerSetup{Tls(pki, pki.ServerCert()), "ssl://127.0.0.1:{port}", "", {}};
     },
     "unknown CA: the broker's certificate is not signed by a CA this system trusts"},
    {"TlsNameMismatch",
     [](const TestPki& pki, const std::string&) {
       return BrokerSetup{Tls(pki, pki.OtherNameCert()),
                          "ssl://127.0.0.1:{port}",
                          "  mqttCaCert: " + pki.CaCert() + "\n",
                          {}};
     },
     "name mismatch: the broker's certificate is not valid for 127.0.0.1"},
    {"TlsExpiredCertificate",
     [](const TestPki& pki, const std::string&) {
       return BrokerSetup{Tls(pki, pki.ExpiredCert()),
                          "ssl://127.0.0.1:{port}",
                          "  mqttCaCert: " + pki.CaCert() + "\n",
                          {}};
     },
     "expired certificate: the broker's certificate has expired"},
    {"ClientCertificate",
     [](const TestPki& pki, const std::string&) {
       return BrokerSetup{Tls(pki, pki.ServerCert(), true), "ssl://127.0.0.1:{port}",
                          "  mqttCaCert: " + pki.CaCert() + "\n" + KeyPair(pki.ClientCert(), pki.ClientKey()),
                          TlsPublisher(pki, true)};
     },
     nullptr},
    {"ClientCertificateMissing",
     [](const TestPki& pki, const std::string&) {
       return BrokerSetup{Tls(pki, pki.ServerCert(), true),
                          "ssl://127.0.0.1:{port}",
                          "  mqttCaCert: " + pki.CaCert() + "\n",
                          {}};
     },
     "client certificate required: the broker requires a client certificate"},
    {"ClientCertificateOfAnotherCa",
     [](const TestPki& pki, const std::string&) {
       return BrokerSetup{Tls(pki, pki.ServerCert(), true),
                          "ssl://127.0.0.1:{port}",
                          "  mqttCaCert: " + pki.CaCert() + "\n" + KeyPair(pki.OtherCaCert(), pki.Path("other-ca.key")),
                          {}};
     },
     "the broker refused the client certificate"},
};

class SecureBrokerTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    passwd_ = pki_.Path("passwd");
    auto p = Process::Start({"/usr/bin/mosquitto_passwd", "-b", "-c", passwd_, "bob", kPassword});
    ASSERT_EQ(p.Wait(10s), 0) << p.Output();
    MakeReadable(std::filesystem::path(passwd_).parent_path());
  }

  Process StartDaemon(const std::string& broker, const std::string& settings) {
    dirs_.WriteConfig("dataDir: data\nhttp:\n  listenAddr: 127.0.0.1:" + std::to_string(FreePort()) +
                      "\nmodbus:\n  disabled: true\nfiles:\n  localConf: " + (dirs_ / "none.json").string() +
                      "\nchirpstack:\n  broker: '" + broker + "'\n" + settings);
    // At debug level the daemon also prints its settings: they must not show the secrets either.
    return dirs_.Start({"-v", "1"});
  }

  void ExpectNoSecrets(const std::string& out) {
    for (const char* secret : {kPassword, kWrongPassword}) EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    std::istringstream keys(pki_.KeyMaterial());
    std::string line;
    while (std::getline(keys, line)) {
      if (line.starts_with("-----")) continue;
      EXPECT_EQ(out.find(line), std::string::npos) << "key material in the log";
    }
  }

  TestPki pki_;
  std::string passwd_;
  DaemonDirs dirs_;
};

std::string WithPort(std::string s, int port) {
  const auto at = s.find("{port}");
  return s.replace(at, 6, std::to_string(port));
}

TEST_P(SecureBrokerTest, ConnectsOrNamesTheReasonOnEveryRetry) {
  const Case& c = GetParam();
  const BrokerSetup setup = c.setup(pki_, passwd_);
  Mosquitto broker(0, setup.listener);
  const std::string url = WithPort(setup.broker, broker.Port());
  auto daemon = StartDaemon(url, setup.settings);

  if (c.warning == nullptr) {
    ASSERT_TRUE(daemon.WaitForOutputCount("Subscribed to topic", 2, 20s))
        << daemon.PlainOutput() << broker.Proc().Output();
    std::vector<std::string> pub = {"/usr/bin/mosquitto_pub",
                                    "-h",
                                    "127.0.0.1",
                                    "-p",
                                    std::to_string(broker.Port()),
                                    "-t",
                                    std::string("application/1/device/") + kDevEui + "/rx",
                                    "-m",
                                    std::string(R"({"devEUI":")") + kDevEui + R"(","fPort":2,"objectJSON":"{}"})"};
    pub.insert(pub.end(), setup.publisher.begin(), setup.publisher.end());
    auto p = Process::Start(pub);
    ASSERT_EQ(p.Wait(10s), 0) << p.Output();
    EXPECT_TRUE(daemon.WaitForOutput(std::string("Saving json data: []uint8 {\"devEUI\":\"") + kDevEui))
        << daemon.PlainOutput();
  } else {
    // Two retries, each naming the reason; the daemon keeps going and never subscribes.
    EXPECT_TRUE(daemon.WaitForOutputCount(c.warning, 2, 20s)) << daemon.PlainOutput();
    EXPECT_EQ(daemon.PlainOutput().find("Subscribed to topic"), std::string::npos);
    EXPECT_TRUE(daemon.Running());
  }
  daemon.Signal(SIGTERM);
  EXPECT_GE(daemon.Wait(15s), 0);
  const std::string out = daemon.PlainOutput();
  ExpectNoSecrets(out);
  if (url.find('@') != std::string::npos) {
    EXPECT_NE(out.find("Broker URL: tcp://bob:***@127.0.0.1:"), std::string::npos) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SecureBrokerTest, ::testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(SecureBrokerTest, ClientKeyOfAnotherCertificateStopsTheStart) {
  Mosquitto broker(0, Tls(pki_, pki_.ServerCert(), true));
  auto daemon =
      StartDaemon("ssl://127.0.0.1:" + std::to_string(broker.Port()),
                  "  mqttCaCert: " + pki_.CaCert() + "\n" + KeyPair(pki_.ClientCert(), pki_.OtherClientKey()));
  EXPECT_EQ(daemon.Wait(20s), 1) << daemon.PlainOutput();
  const std::string out = daemon.PlainOutput();
  EXPECT_NE(out.find("failed to load TLS keys for MQTT client: tls: private key does not match public key"),
            std::string::npos)
      << out;
  ExpectNoSecrets(out);
}

}  // namespace
}  // namespace kestor::test
