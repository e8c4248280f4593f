/*
 * Generates a throw-away P-256 PKI with libcrypto and writes it as PEM files. MakeCert builds and
 * signs one certificate from a key, an optional issuer, and a list of textual extensions;
 * ServerExtensions supplies that list for server certificates. MakeTestCertificates creates the
 * authority and a first server certificate and stores both keys. IssueServerCertificate later
 * reads the authority back from those files to sign more certificates. Each failure marks the
 * current test failed, but the paths are still returned.
 */
#include "support/http_test_ca.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include <fmt/format.h>

namespace ulvane::testing {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Giving the context both issuer and subject lets "hash" and "keyid:always" be computed from the
  // right keys; nodb means the values reference no config database.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `common_name`, signed by `issuer_key` (self-signed when `issuer` is
// null), with the extensions given as (nid, value) pairs.
// With `expired`, its validity ended an hour ago.
Cert MakeCert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
              long serial, const std::vector<std::pair<int, std::string>>& extensions,
              bool expired = false) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // Version numbers are zero-based, so 2 makes an X.509 v3 certificate, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // A normal certificate runs from an hour ago for seven days. An expired one runs from two days
  // ago until an hour ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -2 * 24 * 3600 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -3600 : 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // A self-signed certificate has the same issuer name as its subject.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  for (const auto& [nid, value] : extensions) {
    // Any extension that fails to parse rejects the whole certificate instead of issuing it
    // without that extension.
    if (!AddExtension(cert.get(), signer, nid, value)) return nullptr;
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

bool WriteCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = PEM_write_X509(f, cert) == 1;
  // The file is always closed, and a failed close counts as a write failure.
  return std::fclose(f) == 0 && ok;
}

bool WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

std::vector<std::pair<int, std::string>> ServerExtensions(const std::vector<std::string>& dns_names,
                                                          bool with_authority) {
  std::string names;
  // Names are joined as a subjectAltName list; for example, {"localhost", "a.test"} gives
  // "DNS:localhost,DNS:a.test".
  for (const std::string& dns : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  std::vector<std::pair<int, std::string>> extensions = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"}};
  // The authority key identifier is added only for certificates with a real issuer;
  // IssueServerCertificate leaves it out when self-signing.
  if (with_authority) extensions.emplace_back(NID_authority_key_identifier, "keyid:always");
  extensions.emplace_back(NID_subject_alt_name, names);
  return extensions;
}

template <class T, class Read>
T ReadPem(const std::string& path, Read read) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  // The three null arguments to the PEM reader mean no object to reuse, no password callback, and
  // no password.
  T value(read(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return value;
}

}  // namespace

TestCertificates MakeTestCertificates(const std::string& dir,
                                      const std::vector<std::string>& dns_names) {
  // The paths are set up front, so callers get them back even when a later step fails.
  TestCertificates out{dir + "/ca.pem", dir + "/ca-dir", dir + "/server.pem", dir + "/server.key",
                       dir + "/ca.key"};
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) {
    ADD_FAILURE() << "cannot generate keys";
    return out;
  }
  Cert ca = MakeCert(ca_key.get(), "ulvane test CA", nullptr, ca_key.get(), 1,
                     {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                      {NID_subject_key_identifier, "hash"}});
  // The common name is the first DNS name, or "server" when there is none; serials 1 and 2 keep
  // the two certificates distinct.
  Cert server = MakeCert(server_key.get(), dns_names.empty() ? "server" : dns_names.front(),
                         ca.get(), ca_key.get(), 2, ServerExtensions(dns_names, true));
  if (!ca || !server) {
    ADD_FAILURE() << "cannot make certificates";
    return out;
  }
  ::mkdir(out.ca_dir.c_str(), 0700);
  const std::string hashed =
      fmt::format("{}/{:08x}.0", out.ca_dir, X509_subject_name_hash(ca.get()));
  if (!WriteCert(out.ca_cert, ca.get()) || !WriteCert(hashed, ca.get()) ||
      !WriteCert(out.server_cert, server.get()) || !WriteKey(out.server_key, server_key.get()) ||
      !WriteKey(out.ca_key, ca_key.get())) {
    ADD_FAILURE() << "cannot write certificates under " << dir;
  }
  return out;
}

std::pair<std::string, std::string> IssueServerCertificate(
    const TestCertificates& authority, const std::string& dir, const std::string& name,
    const std::vector<std::string>& dns_names, ServerCertificateFlaws flaws) {
  std::pair<std::string, std::string> out{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
  Cert ca = ReadPem<Cert>(authority.ca_cert, PEM_read_X509);
  Key ca_key = ReadPem<Key>(authority.ca_key, PEM_read_PrivateKey);
  Key key(EVP_EC_gen("P-256"));
  if (!ca || !ca_key || !key) {
    ADD_FAILURE() << "cannot read the authority under " << authority.ca_cert << " or make a key";
    return out;
  }
  // Shared across all calls in the process: the first issued certificate gets serial 101, the next
  // 102, so none repeats the authority's 1 or 2.
  static long serial = 100;
  Cert cert =
      MakeCert(key.get(), dns_names.empty() ? "server" : dns_names.front(),
               flaws.self_signed ? nullptr : ca.get(), flaws.self_signed ? key.get() : ca_key.get(),
               ++serial, ServerExtensions(dns_names, !flaws.self_signed), flaws.expired);
  if (!cert || !WriteCert(out.first, cert.get()) || !WriteKey(out.second, key.get())) {
    ADD_FAILURE() << "cannot make or write " << out.first;
  }
  return out;
}

}  // namespace ulvane::testing
