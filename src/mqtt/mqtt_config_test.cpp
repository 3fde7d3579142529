#include "mqtt/mqtt_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "mqtt/mqtt_service.hpp"
#include "support/log_capture.hpp"
#include "util/log.hpp"

namespace kestor {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

MqttConfig Config(std::string broker, std::string client_id = "x") {
  MqttConfig c;
  c.broker = std::move(broker);
  c.client_id = std::move(client_id);
  return c;
}

MqttConfig WithTls(MqttConfig c, std::string cert, std::string key) {
  c.tls_config = X509KeyPairConfig{std::move(cert), std::move(key)};
  return c;
}

struct UrlCase {
  const char* name;
  const char* broker;
  const char* want;  // nullptr: a parse error
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

class BrokerUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(BrokerUrl, Normalises) {
  const auto& c = GetParam();
  auto got = NormalizeBrokerUrl(c.broker);
  if (c.want == nullptr) {
    ASSERT_FALSE(got) << *got;
    EXPECT_THAT(got.error().Message(), StartsWith(std::string("parse \"") + c.broker + "\": "));
  } else {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

const UrlCase kUrlCases[] = {
    {"BareHost", "localhost", "tcp://localhost:1883"},
    {"SchemeWithoutPort", "tcp://host", "tcp://host:1883"},
    {"TlsWithPortStays", "ssl://host:8883", "ssl://host:8883"},
    {"Empty", "", "tcp://:1883"},
    {"HostAndPortWithoutScheme", "localhost:1883", "tcp://localhost:1883"},
    {"IpAndPortWithoutScheme", "127.0.0.1:1884", "tcp://127.0.0.1:1884"},
    {"BareIp", "10.0.0.7", "tcp://10.0.0.7:1883"},
    {"FullTcpUrlStays", "tcp://broker.local:1883", "tcp://broker.local:1883"},
    {"SchemeLowerCased", "TCP://host", "tcp://host:1883"},
    {"Ipv6", "tcp://[::1]", "tcp://[::1]:1883"},
    {"Ipv6WithPort", "tcp://[::1]:1884", "tcp://[::1]:1884"},
    {"WebSocketPathKept", "ws://host:9001/mqtt", "ws://host:9001/mqtt"},
    {"EmptyPortGetsDefault", "tcp://host:", "tcp://host:1883"},
    {"BadPort", "tcp://host:abc", nullptr},
    {"ControlCharacter", "tcp://ho\nst", nullptr},
    {"BadEscape", "tcp://host/%zz", nullptr},
    {"NoScheme", "://host", nullptr},
    {"SpaceInHost", "tcp://bad host", nullptr},
    {"ColonInFirstSegment", "a b:c", nullptr},
};
INSTANTIATE_TEST_SUITE_P(Cases, BrokerUrl, ::testing::ValuesIn(kUrlCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct UriCase {
  const char* url;
  const char* want;  // nullptr: unsupported
  bool tls;
};

TEST(ClientServerUri, MapsSchemesToTheClientsTransports) {
  const UriCase cases[] = {
      {"tcp://h:1883", "tcp://h:1883", false},
      {"mqtt://h:1883", "tcp://h:1883", false},
      {"ssl://h:8883", "ssl://h:8883", true},
      {"tls://h:8883", "ssl://h:8883", true},
      {"mqtts://h:8883", "ssl://h:8883", true},
      {"tcps://h:8883", "ssl://h:8883", true},
      {"mqtt+ssl://h:8883", "ssl://h:8883", true},
      {"ws://h:9001/mqtt", "ws://h:9001/mqtt", false},
      {"wss://h:9001", "wss://h:9001", true},
      {"tcp://:1883", "tcp://localhost:1883", false},
      {"http://h:80", nullptr, false},
      {"unix://h", nullptr, false},
  };
  for (const auto& c : cases) {
    bool tls = !c.tls;
    auto got = ClientServerUri(c.url, &tls);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.url;
      continue;
    }
    ASSERT_TRUE(got) << c.url << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(tls, c.tls) << c.url;
  }
}

TEST(MaskPassword, OneStarPerCharacter) {
  EXPECT_EQ(MaskPassword(""), "");
  EXPECT_EQ(MaskPassword("secret"), "******");
  EXPECT_EQ(MaskPassword("pässwörd"), "********");
}

using kestor::test::LogCapture;

TEST(ClientConfig, SetsTheConnectionOptions) {
  LogCapture logs;
  MqttConfig cfg = Config("localhost", "kestor-modbus-server");
  cfg.name = "Chirpstack";
  cfg.username = "user";
  cfg.password = "pw";
  auto o = cfg.ClientConfig();
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->broker_url, "tcp://localhost:1883");
  EXPECT_THAT(logs.Text(), HasSubstr("Broker URL: tcp://localhost:1883"));
  EXPECT_TRUE(o->connect.is_clean_session());
  EXPECT_EQ(o->connect.get_keep_alive_interval(), std::chrono::seconds(30));
  EXPECT_EQ(o->connect.get_connect_timeout(), std::chrono::seconds(30));
  EXPECT_EQ(o->connect.get_mqtt_version(), MQTTVERSION_3_1_1);  // the service falls back to 3.1
  EXPECT_FALSE(o->connect.get_automatic_reconnect());
  EXPECT_EQ(o->connect.get_user_name(), "user");
  EXPECT_EQ(o->connect.get_password_str(), "pw");
  EXPECT_EQ(o->tls_certificates, 0);
}

TEST(ClientConfig, UserInfoOfTheUrlIsUsedWhenNoUserNameIsSet) {
  struct Case {
    const char* broker;
    const char* username;
    const char* password;
    const char* want_user;
    const char* want_password;
    const char* logged;
  } cases[] = {
      {"tcp://bob:s%40cret@h:1883", "", "", "bob", "s@cret", "tcp://bob:***@h:1883"},
      {"mqtt://bob@h", "", "", "bob", "", "mqtt://bob@h:1883"},
      // The settings win, also over a URL password.
      {"tcp://bob:urlpw@h:1883", "alice", "setpw", "alice", "setpw", "tcp://bob:***@h:1883"},
      {"tcp://h:1883", "alice", "", "alice", "", "tcp://h:1883"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    MqttConfig cfg = Config(c.broker);
    cfg.username = c.username;
    cfg.password = c.password;
    auto o = cfg.ClientConfig();
    ASSERT_TRUE(o) << c.broker << ": " << o.error().Message();
    EXPECT_EQ(o->connect.get_user_name(), c.want_user) << c.broker;
    EXPECT_EQ(o->connect.get_password_str(), c.want_password) << c.broker;
    EXPECT_EQ(o->broker_url, c.logged);
    EXPECT_EQ(o->server_uri.find('@'), std::string::npos) << o->server_uri;
    EXPECT_THAT(logs.Text(), HasSubstr(std::string("Broker URL: ") + c.logged));
    EXPECT_THAT(logs.Text(), ::testing::Not(HasSubstr("pw"))) << logs.Text();
    EXPECT_THAT(logs.Text(), ::testing::Not(HasSubstr("cret")));
  }
}

TEST(ClientConfig, ParseErrorsDoNotShowTheUrlPassword) {
  auto o = Config("tcp://bob:hunter2@host:port").ClientConfig();
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Message(), "parse \"tcp://bob:***@host:port\": invalid port \":port\" after host");
}

TEST(ClientConfig, EmptyCredentialsAreNotSent) {
  MqttConfig cfg = Config("localhost");
  auto o = cfg.ClientConfig();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->connect.get_user_name(), "");
  EXPECT_TRUE(o->connect.get_password().empty());
}

TEST(ClientConfig, ClientIdIsPrefixAndFreshUuid) {
  MqttConfig cfg = Config("localhost", "kestor-modbus-server");
  const std::regex form("kestor-modbus-server-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto o = cfg.ClientConfig();
    ASSERT_TRUE(o);
    EXPECT_TRUE(std::regex_match(o->client_id, form)) << o->client_id;
    ids.insert(o->client_id);
  }
  EXPECT_EQ(ids.size(), 3u);

  MqttConfig none = Config("localhost", "");
  EXPECT_EQ(none.ClientConfig()->client_id, "");
}

TEST(ClientConfig, BadBrokerGivesTheParseError) {
  MqttConfig cfg = Config("tcp://host:port");
  auto o = cfg.ClientConfig();
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Message(), "parse \"tcp://host:port\": invalid port \":port\" after host");
}

class TlsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kestor-mqtt-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    for (const char* name : {"a", "b"}) {
      const auto cmd =
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
          "-subj /CN=test -keyout " +
          Path(std::string(name) + ".key") + " -out " + Path(std::string(name) + ".crt") + " >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

TEST_F(TlsFiles, KeyPairIsLoadedAndSet) {
  MqttConfig cfg = WithTls(Config("ssl://host:8883"), Path("a.crt"), Path("a.key"));
  auto o = cfg.ClientConfig();
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_TRUE(o->tls);
  EXPECT_EQ(o->tls_certificates, 1);
  EXPECT_EQ(o->connect.get_ssl_options().get_key_store(), Path("a.crt"));
  EXPECT_EQ(o->connect.get_ssl_options().get_private_key(), Path("a.key"));
  EXPECT_TRUE(o->connect.get_ssl_options().get_enable_server_cert_auth());
}

TEST_F(TlsFiles, CaFileIsTheTrustStoreAndMustHoldACertificate) {
  MqttConfig cfg = Config("mqtts://host:8883");
  auto o = cfg.ClientConfig();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->connect.get_ssl_options().get_trust_store(), "");  // the system's roots

  cfg.ca_cert = Path("a.crt");
  o = cfg.ClientConfig();
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->connect.get_ssl_options().get_trust_store(), Path("a.crt"));

  std::ofstream(Path("garbage.pem")) << "not pem\n";
  for (const auto& bad : {Path("missing.crt"), Path("garbage.pem")}) {
    cfg.ca_cert = bad;
    o = cfg.ClientConfig();
    ASSERT_FALSE(o) << bad;
    EXPECT_THAT(o.error().Message(), StartsWith("failed to load TLS CA certificate for MQTT client: ")) << bad;
  }
}

TEST_F(TlsFiles, BadKeyPairsAreRefused) {
  std::ofstream(Path("garbage.pem")) << "not pem\n";
  const std::pair<std::string, std::string> pairs[] = {
      {Path("missing.crt"), Path("a.key")}, {Path("a.crt"), Path("missing.key")}, {Path("garbage.pem"), Path("a.key")},
      {Path("a.crt"), Path("garbage.pem")}, {Path("a.crt"), Path("b.key")},  // not a pair
  };
  for (const auto& [cert, key] : pairs) {
    MqttConfig cfg = WithTls(Config("ssl://host:8883"), cert, key);
    auto o = cfg.ClientConfig();
    ASSERT_FALSE(o) << cert << " " << key;
    EXPECT_THAT(o.error().Message(), StartsWith("failed to load TLS keys for MQTT client: ")) << cert << " " << key;
  }
}

TEST(TopicMatches, FollowsMqttWildcards) {
  struct Case {
    const char* filter;
    const char* topic;
    bool want;
  };
  const Case cases[] = {
      {"application/+/device/+/rx", "application/1/device/0102/rx", true},
      {"application/+/device/+/rx", "application/1/device//rx", true},
      {"application/+/device/+/rx", "application/1/device/0102/event/up", false},
      {"application/+/device/+/event/up", "application/1/device/0102/event/up", true},
      {"application/+/device/+/rx", "application/1/device/0102/rx/extra", false},
      {"application/+/device/+/rx", "application/1/device/rx", false},
      {"a/#", "a", true},
      {"a/#", "a/b/c", true},
      {"#", "a/b", true},
      {"+", "a", true},
      {"+", "a/b", false},
      {"#", "$SYS/broker", false},
      {"a/b", "a/b", true},
      {"a/b", "a/bc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TopicMatches(c.filter, c.topic), c.want) << c.filter << " ~ " << c.topic;
}

}  // namespace
}  // namespace kestor
