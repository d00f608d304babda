#include "platform/tls/keypair.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "base/file.h"
#include "platform/tls/keypair_internal.h"

namespace zorvik::tls {
namespace {

namespace fs = std::filesystem;

// Keys and certificates made by the openssl command line, once for the suite.
class KeyPairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "zorvik-keypair-XXXXXX").string();
    dir_ = new std::string(mkdtemp(tmpl.data()));
    const std::string d = *dir_ + "/";
    const std::string script =
        "set -e; cd " + d +
        "\n"
        "openssl genrsa -traditional -out rsa1.key 2048\n"
        "openssl pkey -in rsa1.key -out rsa8.key\n"
        "openssl req -x509 -key rsa1.key -subj /CN=rsa -days 2 -out rsa.crt\n"
        "openssl ecparam -name prime256v1 -genkey -out ec.key\n"
        "openssl req -x509 -key ec.key -subj /CN=ec -days 2 -out ec.crt\n"
        "openssl ecparam -name prime256v1 -genkey -noout -out ec_other.key\n"
        "openssl genpkey -algorithm ed25519 -out ed.key\n"
        "openssl req -x509 -key ed.key -subj /CN=ed -days 2 -out ed.crt\n"
        "openssl pkcs8 -topk8 -in rsa1.key -passout pass:secret -out encrypted.key\n"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt"
        " -subj /CN=ca -days 2 -addext basicConstraints=critical,CA:TRUE\n"
        "openssl req -new -key ec_other.key -subj /CN=leaf -out leaf.csr\n"
        "openssl x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out leaf.crt\n"
        "cat leaf.crt ca.crt > chain.crt\n"
        "openssl x509 -in leaf.crt -outform DER -out leaf.der\n"
        "date -d \"$(openssl x509 -in leaf.crt -noout -enddate | cut -d= -f2)\" +%s > leaf.notafter\n";
    ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::string Read(const std::string& name) {
    Result<std::string> r = ReadFile(*dir_ + "/" + name);
    EXPECT_TRUE(r.ok()) << name;
    return r.ok() ? *r : "";
  }

  static std::string* dir_;
};
std::string* KeyPairTest::dir_ = nullptr;

TEST_F(KeyPairTest, LoadsTheUsualKeyForms) {
  struct Case {
    const char* cert;
    const char* key;
    int intermediates;
  } cases[] = {
      {"rsa.crt", "rsa1.key", 0},        // PKCS #1
      {"rsa.crt", "rsa8.key", 0},        // PKCS #8
      {"ec.crt", "ec.key", 0},           // SEC 1 after an EC PARAMETERS block
      {"ed.crt", "ed.key", 0},           // Ed25519 in PKCS #8
      {"chain.crt", "ec_other.key", 1},  // leaf first, then its CA
  };
  for (const Case& c : cases) {
    Result<KeyPairPtr> kp = LoadX509KeyPair(Read(c.cert), Read(c.key));
    ASSERT_TRUE(kp.ok()) << c.cert << " " << c.key << ": " << kp.error().message;
    EXPECT_EQ(sk_X509_num((*kp)->intermediates()), c.intermediates) << c.cert;
  }
  Result<KeyPairPtr> chain = LoadX509KeyPairFiles(*dir_ + "/chain.crt", *dir_ + "/ec_other.key");
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ(LeafDer(**chain), Read("leaf.der"));
  EXPECT_EQ(LeafNotAfter(**chain), std::stoll(Read("leaf.notafter")));
}

TEST_F(KeyPairTest, RefusesBadInput) {
  const std::string ec_key = Read("ec.key");
  const std::string ec_crt = Read("ec.crt");
  const std::string broken_key = "-----BEGIN PRIVATE KEY-----\nAAECAwQF\n-----END PRIVATE KEY-----\n";
  struct Case {
    std::string cert;
    std::string key;
    std::string error;
  } cases[] = {
      {"", ec_key, "tls: failed to find any PEM data in certificate input"},
      {"not pem at all", ec_key, "tls: failed to find any PEM data in certificate input"},
      {ec_key, ec_key,
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
       "following types: [EC PARAMETERS EC PRIVATE KEY]"},
      {ec_crt, "", "tls: failed to find any PEM data in key input"},
      {ec_crt, ec_crt, "tls: found a certificate rather than a key in the PEM for the private key"},
      {ec_crt, Read("ec_other.key"), "tls: private key does not match public key"},
      {ec_crt, Read("rsa1.key"), "tls: private key type does not match public key type"},
      {ec_crt, broken_key, "tls: failed to parse private key"},
      {Read("rsa.crt"), Read("encrypted.key"), "tls: failed to parse private key"},
      {ec_crt, ec_crt.substr(0, ec_crt.find('\n') + 1) + "AAAA\n-----END CERTIFICATE-----\n",
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {ec_crt, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM blocks "
       "of the following types: [PUBLIC KEY]"},
      {"-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n", ec_key, "x509: malformed certificate"},
  };
  for (const Case& c : cases) {
    Result<KeyPairPtr> kp = LoadX509KeyPair(c.cert, c.key);
    ASSERT_FALSE(kp.ok()) << c.error;
    EXPECT_EQ(kp.error().message, c.error);
  }
}

TEST_F(KeyPairTest, FileErrors) {
  Result<std::string> missing = ReadFile(*dir_ + "/missing.crt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "open " + *dir_ + "/missing.crt: no such file or directory");
  Result<std::string> dir = ReadFile(*dir_);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message, "read " + *dir_ + ": is a directory");
  Result<KeyPairPtr> kp = LoadX509KeyPairFiles(*dir_ + "/ec.crt", *dir_ + "/none.key");
  ASSERT_FALSE(kp.ok());
  EXPECT_EQ(kp.error().message, "open " + *dir_ + "/none.key: no such file or directory");
}

}  // namespace
}  // namespace zorvik::tls
