#pragma once
// Certificates for TLS tests, made with the openssl command line tool in a temporary directory:
// a CA, a second CA nobody trusts, server certificates for the loopback address (good, for another
// name, expired) and a client key pair signed by the CA. EC P-256 keys, so making them is quick.
#include <filesystem>
#include <string>

#include "support/process.hpp"

namespace kestor::test {

// Lets other users read the directory and its files (test material only).
void MakeReadable(const std::filesystem::path& dir);

class TestPki {
 public:
  TestPki();  // throws when openssl fails
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string CaCert() const { return Path("ca.crt"); }
  std::string OtherCaCert() const { return Path("other-ca.crt"); }
  std::string ServerCert() const { return Path("server.crt"); }  // 127.0.0.1 and localhost
  std::string ServerKey() const { return Path("server.key"); }
  std::string OtherNameCert() const { return Path("other-name.crt"); }  // same key, another host name
  std::string ExpiredCert() const { return Path("expired.crt"); }       // same key, expired
  std::string ClientCert() const { return Path("client.crt"); }
  std::string ClientKey() const { return Path("client.key"); }
  std::string OtherClientKey() const { return Path("other-client.key"); }  // does not match ClientCert

  // The text of every key file, to check that none of it leaks into a log.
  std::string KeyMaterial() const;

 private:
  TempDir dir_;
};

}  // namespace kestor::test
