#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ulvane::testing {

// PEM files of a throw-away certificate authority and of a server certificate it signed.
struct TestCertificates {
  std::string ca_cert;  // the authority's certificate, for SSL_CERT_FILE
  std::string
      ca_dir;  // a directory holding only that certificate under its hash name, for SSL_CERT_DIR
  std::string server_cert;  // the server's certificate
  std::string server_key;   // the server's private key
  std::string ca_key;       // the authority's private key, for IssueServerCertificate
};

// What is wrong with a server certificate, for tests of the checks a client makes.
struct ServerCertificateFlaws {
  bool expired = false;      // its validity ended an hour ago
  bool self_signed = false;  // signed by its own key, not by the authority
};

// A further server certificate for `dns_names`, from the authority of `authority` (or self-signed),
// written to <dir>/<name>.pem and <dir>/<name>.key; returns the two paths. Fails the current test
// on error.
std::pair<std::string, std::string> IssueServerCertificate(
    const TestCertificates& authority, const std::string& dir, const std::string& name,
    const std::vector<std::string>& dns_names, ServerCertificateFlaws flaws = {});

// Makes a fresh authority and a server certificate for `dns_names` (subject alternative names)
// in `dir`, with libcrypto. Fails the current test on error.
TestCertificates MakeTestCertificates(const std::string& dir,
                                      const std::vector<std::string>& dns_names);

}  // namespace ulvane::testing
