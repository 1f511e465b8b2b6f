#pragma once
// A throw-away certificate authority for tests and demos of the HTTPS and TLS stand-ins.
//
// Built at start with libcrypto: a CA and one server certificate signed by it for the
// given host names and IP addresses ("localhost" and 127.0.0.1 unless told otherwise),
// both valid from an hour ago for two days (the server's certificate, if told so, until
// another time; one that ended in the past has expired). The private keys live only in
// memory and die with the object; only the CA certificate (public) is ever written out,
// for the client's CA file setting.

#include <openssl/types.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorvex::test_ca {

// A failure of libcrypto or of writing the CA file; the text names the step.
class TestCaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TestCa {
 public:
  // `valid_until_s`: the end of the server certificate's validity, in seconds from now.
  explicit TestCa(std::vector<std::string> dns_names = {"localhost"},
                  std::vector<std::string> ip_addresses = {"127.0.0.1"}, long valid_until_s = 2L * 24 * 3600);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The CA certificate in PEM form.
  std::string ca_certificate_pem() const;
  // Writes the CA certificate (PEM) to `path`, replacing the file; TestCaError on failure.
  void write_ca_certificate(const std::string& path) const;

  // The server's certificate and its private key in PEM form, for a TLS server that takes
  // them as text (the key stays in memory).
  std::string server_certificate_pem() const;
  std::string server_key_pem() const;
  // The SHA-256 fingerprint of the server's certificate as `openssl x509 -noout
  // -fingerprint -sha256` prints it after the '=' ("AB:CD:...").
  std::string server_certificate_sha256() const;

  // The server's certificate and key, owned by this object (a TLS server takes its own
  // references).
  X509* server_certificate() const;
  EVP_PKEY* server_key() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvex::test_ca
