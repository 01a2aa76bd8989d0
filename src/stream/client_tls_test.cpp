#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "stream/test_fixture.hpp"

namespace corvane::stream {
namespace {

using namespace testfix;
using ::testing::HasSubstr;

// Runs the openssl command-line tool; fails the test when it fails.
void OpenSsl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = corvane::testing::RunProcess(argv);
  // ASSERT_EQ returns from this helper alone, so after a failed command the caller still goes on
  // to its next one.
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

// A throw-away certificate authority and a server certificate it signed for
// 127.0.0.1 only, plus an unrelated authority.
class TlsFiles {
 public:
  TlsFiles() {
    MakeCa("ca");
    MakeCa("other-ca");
    corvane::testing::WriteTextFile(dir_ / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    OpenSsl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", dir_ / "server.key", "-out", dir_ / "server.csr", "-subj",
             "/CN=dispatch test server"});
    // Needs the request, the authority's key pair and ext.cnf on disk already, so it comes last.
    OpenSsl({"x509", "-req", "-in", dir_ / "server.csr", "-CA", dir_ / "ca.pem", "-CAkey",
             dir_ / "ca.key", "-CAcreateserial", "-days", "2", "-extfile", dir_ / "ext.cnf", "-out",
             dir_ / "server.pem"});
  }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  void MakeCa(const std::string& name) {
    // With -nodes the key is written unencrypted, so no passphrase is asked for.
    OpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", dir_ / (name + ".key"), "-out", dir_ / (name + ".pem"), "-days", "2",
             "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
  }
  corvane::testing::TempDir dir_;
};

TEST(DialTls, VerifiesTheCertificateAndTheHostName) {
  TlsFiles files;
  Sim sim({"--cert", files / "server.pem", "--key", files / "server.key", "--name", "Secure"});
  ASSERT_TRUE(sim.url.starts_with("wss://127.0.0.1:")) << sim.url;
  struct Case {
    std::string name;
    std::string ca_file;
    std::string url;
    std::string want_error;  // empty: the dial succeeds
  };
  const Case cases[] = {
      {"trusted", files / "ca.pem", sim.url + "/stream", ""},
      {"untrusted authority", files / "other-ca.pem", sim.url,
       "certificate verify failed: unable to get local issuer certificate"},
      {"wrong host name", files / "ca.pem", "wss://localhost:" + sim.port,
       "certificate verify failed: hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The final 1 overwrites the previous case's value.
    ASSERT_EQ(::setenv("SSL_CERT_FILE", c.ca_file.c_str(), 1), 0);
    CapturedLog log;
    auto ready = DialAndClose(Options(c.url), log.log);
    if (c.want_error.empty()) {
      ASSERT_TRUE(ready) << ready.error().text();
      EXPECT_EQ(ready->dispatch_center_name, "Secure");
      continue;
    }
    ASSERT_FALSE(ready);
    // The prefix proves the dial got as far as the TLS handshake, rather than failing to connect.
    EXPECT_THAT(ready.error().text(), HasSubstr("dial " + c.url + ": tls handshake: "));
    EXPECT_THAT(ready.error().text(), HasSubstr(c.want_error));
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace corvane::stream
