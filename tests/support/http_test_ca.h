#pragma once

#include <string>
#include <vector>

namespace ulvane::testing {

// PEM files of a throw-away certificate authority and of a server certificate it signed.
struct TestCertificates {
  std::string ca_cert;  // the authority's certificate, for SSL_CERT_FILE
  std::string
      ca_dir;  // a directory holding only that certificate under its hash name, for SSL_CERT_DIR
  std::string server_cert;  // the server's certificate
  std::string server_key;   // the server's private key
};

// Makes a fresh authority and a server certificate for `dns_names` (subject alternative names)
// in `dir`, with libcrypto. Fails the current test on error.
TestCertificates MakeTestCertificates(const std::string& dir,
                                      const std::vector<std::string>& dns_names);

}  // namespace ulvane::testing
