/*
 * Builds a throwaway set of keys and certificates by running the openssl command line inside a
 * temporary directory. The constructor makes the two CAs first, since every later certificate is
 * signed with ca.key, and then derives good and deliberately unusable variants for TLS tests. At
 * the end it opens the directory for reading by other users.
 */
#include "support/pki.hpp"

#include <stdexcept>
#include <vector>

namespace kestor::test {
namespace {

// Runs in dir, so the bare file names in the arguments resolve there. A run longer than 30 seconds
// makes Wait() return -1 and throws like a failed one.
void Openssl(std::vector<std::string> args, const TempDir& dir) {
  args.insert(args.begin(), "/usr/bin/openssl");
  auto p = Process::Start(std::move(args), {}, dir.Path().string());
  if (p.Wait(30s) != 0) throw std::runtime_error("openssl failed: " + p.Output());
}

void NewKey(const std::string& key, const TempDir& dir) {
  Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key}, dir);
}

void NewCa(const std::string& name, const std::string& cn, const TempDir& dir) {
  NewKey(name + ".key", dir);
  Openssl({"req", "-x509", "-new", "-key", name + ".key", "-days", "2", "-subj", "/CN=" + cn, "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign", "-out", name + ".crt"},
          dir);
}

// A certificate for the key, signed by the test CA. days < 0 makes one that has expired (x509
// takes a negative validity, req does not).
void Sign(const std::string& key, const std::string& cert, const std::string& cn, const std::string& san, int days,
          const TempDir& dir) {
  std::vector<std::string> csr = {"req", "-new", "-key", key, "-subj", "/CN=" + cn, "-out", cert + ".csr"};
  if (!san.empty()) {
    csr.push_back("-addext");
    csr.push_back("subjectAltName=" + san);
  }
  Openssl(csr, dir);
  // The subjectAltName sits in the request, and x509 leaves request extensions out of the
  // certificate unless told to copy them.
  Openssl({"x509", "-req", "-in", cert + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-days", std::to_string(days),
           "-copy_extensions", "copy", "-out", cert},
          dir);
}

}  // namespace

TestPki::TestPki() {
  NewCa("ca", "Test CA", dir_);
  NewCa("other-ca", "Other CA", dir_);
  NewKey("server.key", dir_);
  Sign("server.key", "server.crt", "localhost", "IP:127.0.0.1,DNS:localhost", 2, dir_);
  // Same key and CA as server.crt, so only the name differs; expired.crt likewise differs only in
  // its validity.
  Sign("server.key", "other-name.crt", "elsewhere.example", "DNS:elsewhere.example", 2, dir_);
  Sign("server.key", "expired.crt", "localhost", "IP:127.0.0.1,DNS:localhost", -1, dir_);
  NewKey("client.key", dir_);
  Sign("client.key", "client.crt", "kestor-client", "", 2, dir_);
  NewKey("other-client.key", dir_);
  // mosquitto started as root reads its files as the user "mosquitto".
  MakeReadable(dir_.Path());
}

void MakeReadable(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  // Replaces the mode, 0700 from mkdtemp, with 0755: other users need the execute bit to reach
  // files inside.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  for (const auto& e : fs::directory_iterator(dir)) {
    // Adds bits and keeps the rest, so a key written as 0600 becomes 0644. Subdirectories are not
    // descended into.
    fs::permissions(e.path(), fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  }
}

std::string TestPki::KeyMaterial() const {
  std::string all;
  // Keep this list in step with the keys the constructor makes.
  for (const char* name : {"ca.key", "other-ca.key", "server.key", "client.key", "other-client.key"}) {
    all += ReadFile(dir_ / name);
  }
  return all;
}

}  // namespace kestor::test
