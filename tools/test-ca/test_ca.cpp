/*
 * Builds a throw-away certificate authority in memory on construction. It makes a P-256 key and
 * self-signed CA certificate, then a server key and a certificate signed by that CA. `Impl` owns
 * all four OpenSSL objects. The raw-pointer accessors lend them for the TestCa's lifetime, and the
 * PEM and fingerprint methods render them on demand. Each failing OpenSSL step raises TestCaError
 * with the step and libcrypto's error text.
 */
#include "test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace sorvex::test_ca {
namespace {

struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct ExtDeleter {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct BnDeleter {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct BioDeleter {
  void operator()(BIO* p) const { BIO_free(p); }
};
using CertPtr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// Raises with the step and libcrypto's queued error text.
[[noreturn]] void fail(const char* step) {
  char text[256] = "no detail";
  // ERR_get_error takes the oldest queued error. Clearing the rest keeps their text out of a
  // later, unrelated failure.
  if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  throw TestCaError(std::string("test CA: ") + step + " failed: " + text);
}

void check(int ok, const char* step) {
  // These OpenSSL calls return 1 on success; 0 or a negative value both count as failure.
  if (ok != 1) fail(step);
}

constexpr long kTwoDays = 2L * 24 * 3600;

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("making a key");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer is given so that "keyid:always" can copy the issuer's subject key identifier. For
  // that reason the CA gets "hash" before it signs anything.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtDeleter> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext) fail("building a certificate extension");
  check(X509_add_ext(cert, ext.get(), -1), "adding a certificate extension");
}

// A certificate for `key` named `common_name`, valid from an hour before `valid_until_s`
// (seconds from now) to then, with a random serial number. Signed later, once its
// extensions are in.
CertPtr new_certificate(EVP_PKEY* key, const char* common_name, long valid_until_s = kTwoDays) {
  CertPtr cert(X509_new());
  if (!cert) fail("making a certificate");
  // Version numbers start at zero, so 2 makes an X.509 v3 certificate, which extensions require.
  check(X509_set_version(cert.get(), 2), "setting the version");
  std::unique_ptr<BIGNUM, BnDeleter> serial(BN_new());
  if (!serial) fail("making a serial number");
  check(BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "drawing a serial number");
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) fail("setting the serial number");
  // Default 172800 s: valid from an hour ago for two days. With -60 (already expired), it starts
  // at -3660, so the start still precedes the end.
  const long from = std::min(-3600L, valid_until_s - 3600);
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), from) == nullptr) fail("setting the start of validity");
  if (X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_until_s) == nullptr) fail("setting the end of validity");
  check(X509_set_pubkey(cert.get(), key), "setting the public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  // A length of -1 takes the C string's length, and location -1 appends the entry.
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                                   -1, 0),
        "naming the certificate");
  return cert;
}

}  // namespace

struct TestCa::Impl {
  KeyPtr ca_key;
  CertPtr ca_cert;
  KeyPtr server_key;
  CertPtr server_cert;
};

TestCa::TestCa(std::vector<std::string> dns_names, std::vector<std::string> ip_addresses, long valid_until_s)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.ca_key = new_key();
  m.ca_cert = new_certificate(m.ca_key.get(), "sorvex test CA");
  // Self-issued: the issuer name equals the subject name set in `new_certificate`.
  check(X509_set_issuer_name(m.ca_cert.get(), X509_get_subject_name(m.ca_cert.get())), "naming the CA as issuer");
  // The CA always gets the two-day default; only the server certificate takes `valid_until_s`, so
  // a test can get an expired server certificate under a valid CA.
  add_extension(m.ca_cert.get(), m.ca_cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(m.ca_cert.get(), m.ca_cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(m.ca_cert.get(), m.ca_cert.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(m.ca_cert.get(), m.ca_key.get(), EVP_sha256()) == 0) fail("signing the CA certificate");

  std::string names;
  for (const auto& dns : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  m.server_key = new_key();
  m.server_cert = new_certificate(m.server_key.get(),
                                  dns_names.empty() ? "sorvex test server" : dns_names.front().c_str(), valid_until_s);
  check(X509_set_issuer_name(m.server_cert.get(), X509_get_subject_name(m.ca_cert.get())), "naming the issuer");
  add_extension(m.server_cert.get(), m.ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(m.server_cert.get(), m.ca_cert.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(m.server_cert.get(), m.ca_cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(m.server_cert.get(), m.ca_cert.get(), NID_subject_key_identifier, "hash");
  add_extension(m.server_cert.get(), m.ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  // With no names, the certificate carries no subjectAltName at all.
  if (!names.empty()) add_extension(m.server_cert.get(), m.ca_cert.get(), NID_subject_alt_name, names);
  // Signing comes last because the signature covers every extension added before it.
  if (X509_sign(m.server_cert.get(), m.ca_key.get(), EVP_sha256()) == 0) fail("signing the server certificate");
}

TestCa::~TestCa() = default;

namespace {

// What `write` puts into a memory buffer, as text.
template <class Write>
std::string pem_text(Write write, const char* step) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio) fail("making a memory buffer");
  check(write(bio.get()), step);
  char* data = nullptr;
  // The data pointer points into the BIO's own buffer, so it is copied out before the BIO is
  // freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::string TestCa::ca_certificate_pem() const {
  return pem_text([&](BIO* bio) { return PEM_write_bio_X509(bio, impl_->ca_cert.get()); }, "writing the CA certificate");
}

std::string TestCa::server_certificate_pem() const {
  return pem_text([&](BIO* bio) { return PEM_write_bio_X509(bio, impl_->server_cert.get()); },
                  "writing the server certificate");
}

std::string TestCa::server_key_pem() const {
  return pem_text(
      [&](BIO* bio) {
        // No cipher and no passphrase, so the key is written unencrypted.
        return PEM_write_bio_PrivateKey(bio, impl_->server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      },
      "writing the server key");
}

std::string TestCa::server_certificate_sha256() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  check(X509_digest(impl_->server_cert.get(), EVP_sha256(), digest, &length), "hashing the server certificate");
  static const char hex[] = "0123456789ABCDEF";
  std::string text;
  // Uppercase hex pairs joined by colons, e.g. bytes 0xAB 0x01 give "AB:01"; 32 SHA-256 bytes give
  // 95 characters.
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) text += ':';
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0x0f];
  }
  return text;
}

void TestCa::write_ca_certificate(const std::string& path) const {
  const std::string pem = ca_certificate_pem();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << pem;
  // Closing before the check makes a failed final flush count as a failure.
  out.close();
  if (!out) throw TestCaError("test CA: writing " + path + " failed: " + std::strerror(errno));
}

// Borrowed pointers, owned by `Impl`; the caller must not free them.
X509* TestCa::server_certificate() const { return impl_->server_cert.get(); }
EVP_PKEY* TestCa::server_key() const { return impl_->server_key.get(); }

}  // namespace sorvex::test_ca
