// labels: unit
#include "net/x509_certificate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "net/pkey.h"
#include "support/temp_dir.h"
#include "tls_peer.h"

namespace {

using ha::test::TempDir;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CertificateTest : public ::testing::Test {
 protected:
  // One key for the suite: generation is the slow part and every test only reads it.
  static void SetUpTestSuite() { key_ = VLNPKey::initWithStrength(1024); }
  static void TearDownTestSuite() { key_.reset(); }
  static std::shared_ptr<VLNPKey> key_;
};
std::shared_ptr<VLNPKey> CertificateTest::key_;

TEST(PKeyTest, StrengthIsRaisedToTheSmallestKeyThatLoadsAndCappedAtTheLibraryLimit) {
  struct Case {
    int strength;
    int bits;
  } cases[] = {{512, 2048}, {1024, 2048}, {2048, 2048}, {3072, 3072}};
  for (auto c : cases) EXPECT_EQ(VLNPKey::keyBitsForStrength(c.strength), c.bits) << c.strength;
  EXPECT_EQ(VLNPKey::initWithStrength(VLNPKey::kMaximumBits + 1), nullptr);
}

// The agent's sequence, checked by Python's cryptography module: a signed v3 certificate
// with its serial, a 367-day window from one day before creation, and the subject's
// entries as issuer too.
TEST_F(CertificateTest, SignedCertificateReadsBackInAnIndependentParser) {
  ASSERT_TRUE(key_);
  EXPECT_EQ(key_->bits(), 2048);
  const time_t created = 1'800'000'000;
  auto cert = VLNX509Certificate::initWithPrivateKey(key_, created);
  ASSERT_TRUE(cert);
  cert->setSerialNumber(4242);
  for (auto set : {&VLNX509Certificate::setSubjectNameWithID, &VLNX509Certificate::setIssuerNameWithID}) {
    EXPECT_TRUE(((*cert).*set)(VLNX509Certificate::kCountryName, "CH"));
    EXPECT_TRUE(((*cert).*set)(VLNX509Certificate::kOrganizationalUnitName, "HalvoAgent"));
    EXPECT_TRUE(((*cert).*set)(VLNX509Certificate::kCommonName, "host.local"));
  }
  ASSERT_TRUE(cert->sign());

  TempDir dir;
  ASSERT_TRUE(cert->writeToFileAtPath(dir / "crt.pem"));
  ASSERT_TRUE(key_->writeToFileAtPath(dir / "key.pem"));
  auto f = ha::test::peerFields(ha::test::runTlsPeer({"inspect", dir / "crt.pem", dir / "key.pem"}));
  EXPECT_EQ(f["version"], "v3");
  EXPECT_EQ(f["serial"], "4242");
  EXPECT_EQ(f["signature_hash"], "sha256");
  EXPECT_EQ(f["key_type"], "RSA");
  EXPECT_EQ(f["key_bits"], "2048");
  EXPECT_EQ(f["exponent"], "65537");
  EXPECT_EQ(f["key_matches"], "True");
  EXPECT_EQ(f["not_before"], std::to_string(created - 86400));
  EXPECT_EQ(f["not_after"], std::to_string(created + 366 * 86400));
  for (const char* side : {"subject", "issuer"}) {
    EXPECT_EQ(f[std::string(side) + ".countryName"], "CH");
    EXPECT_EQ(f[std::string(side) + ".organizationalUnitName"], "HalvoAgent");
    EXPECT_EQ(f[std::string(side) + ".commonName"], "host.local");
  }
}

TEST_F(CertificateTest, NamesAndSerialBeforeAndAfterTheyAreSet) {
  auto cert = VLNX509Certificate::initWithPrivateKey(key_);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->serialNumber(), 0);
  cert->setSerialNumber(17);
  EXPECT_EQ(cert->serialNumber(), 17);

  EXPECT_EQ(cert->subjectCommonName(), "");
  EXPECT_TRUE(cert->setSubjectCommonName("first"));
  EXPECT_TRUE(cert->setSubjectCommonName("second"));  // appended, not replaced
  EXPECT_EQ(cert->subjectCommonName(), "first");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert->directRef())), 2);
  EXPECT_EQ(cert->issuerCommonName(), "");

  EXPECT_FALSE(cert->setIssuerCountryName("CHE"));  // a country is two letters
  EXPECT_EQ(cert->issuerCountryName(), "");
  EXPECT_TRUE(cert->setIssuerEmailAddress("agent@example.invalid"));
  EXPECT_EQ(cert->issuerEmailAddress(), "agent@example.invalid");

  EXPECT_EQ(VLNX509Certificate::initWithPrivateKey(nullptr), nullptr);
}

TEST_F(CertificateTest, ExtensionsFromConfigurationText) {
  auto cert = VLNX509Certificate::initWithPrivateKey(key_);
  ASSERT_TRUE(cert);
  EXPECT_EQ(ha::add_ext(cert->directRef(), NID_basic_constraints, "critical,CA:FALSE"), 1);
  EXPECT_EQ(ha::add_ext(cert->directRef(), NID_basic_constraints, "no such setting"), 0);
  EXPECT_EQ(X509_get_ext_count(cert->directRef()), 1);
}

// Files are an exception for this key: when one is written, nobody else may read it and
// nothing already at the path (a file or a planted link) is used.
TEST_F(CertificateTest, FileWriterMakesOnlyNewPrivateFiles) {
  TempDir dir;
  const auto keyPath = dir / "key.pem";
  ASSERT_TRUE(key_->writeToFileAtPath(keyPath));
  struct stat st {};
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string pem = readFile(keyPath);
  EXPECT_EQ(pem, key_->pemString().value_or(""));
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << "unencrypted PKCS#8 PEM";

  EXPECT_FALSE(key_->writeToFileAtPath(keyPath)) << "an existing file is never replaced";
  const auto target = dir / "target";
  const auto link = dir / "link.pem";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto cert = VLNX509Certificate::initWithPrivateKey(key_);
  ASSERT_TRUE(cert && cert->sign());
  EXPECT_FALSE(cert->writeToFileAtPath(link));
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(cert->writeToFileAtPath(dir / "missing" / "crt.pem"));
}

}  // namespace
