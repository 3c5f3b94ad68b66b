// Test certificates, made once per test process in a temporary folder (removed at exit): a CA
// and a gateway certificate it signed for "localhost" and 127.0.0.1, plus the ones a client
// must refuse: a certificate for another host name, an expired one, and a second CA that
// signed nothing the gateway serves. All server certificates share one key.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace px::testing {

// Every path lies inside dir, which is removed when the process exits.
struct TestTlsFiles {
  std::string dir;
  std::string caFile;             // the CA every test client trusts
  std::string otherCaFile;        // a CA that signed none of the certificates below
  std::string certFile, keyFile;  // the gateway: localhost, 127.0.0.1, ::1
  std::string wrongHostCertFile;  // valid, but for "elsewhere.invalid" only
  std::string expiredCertFile;    // right names, expired yesterday
};

namespace tls_detail {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Turns an OpenSSL failure into an exception naming the step, for example "test certificates:
// signing failed".
inline void Check(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

// A fresh P-256 elliptic-curve key, freed by the unique_ptr's deleter.
inline Key NewKey() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Check(key != nullptr, "key generation");
  return key;
}

// The context names both issuer and subject so values such as "hash" for the subject key
// identifier are computed from the right certificates; the extension is appended at the end of the
// list.
inline void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// issuer null: self-signed CA. Validity in seconds from now.
inline Cert NewCert(const char* commonName,
                    EVP_PKEY* key,
                    X509* issuer,
                    EVP_PKEY* issuerKey,
                    const char* altNames,
                    long notBefore,
                    long notAfter,
                    long serial) {
  Cert cert(X509_new(), X509_free);
  // Version field 2 means X.509 v3, which the extensions below need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Offsets are seconds from now; negative values date the certificate in the past, as for the
  // expired one, valid from three days ago until one day ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // A self-signed CA names itself as issuer; otherwise the issuer is the signing CA's subject.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  // Server certificates get CA:FALSE, server-auth usage and the given alternative names; a CA gets
  // CA:TRUE and certificate-signing usage, and no alternative names, which is why CAs are passed
  // null for altNames.
  if (issuer) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), signer, NID_subject_alt_name, altNames);
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Signed with the issuer's key, or with its own key for a self-signed CA, over SHA-256.
  Check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
  return cert;
}

// The file is closed before the write result is checked, so a failed write does not leave the
// handle open.
inline void WritePem(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "opening a certificate file");
  const bool ok = PEM_write_X509(f, cert) == 1;
  std::fclose(f);
  Check(ok, "writing a certificate");
}

// Written as unencrypted PEM, since no cipher or passphrase is given.
inline void WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "opening the key file");
  const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  Check(ok, "writing the key");
}

// The constructor builds and writes every file; the destructor removes the folder.
struct Made {
  TestTlsFiles files;
  Made() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pexaldo-tls-XXXXXX").string();
    Check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    files.dir = tmpl;
    const long day = 24 * 3600;
    // serverKey is shared by the gateway, wrong-host and expired certificates, so only names,
    // dates or issuer tell them apart.
    Key caKey = NewKey(), otherKey = NewKey(), serverKey = NewKey();
    // Both CAs are valid from one day ago for 30 days; serials 1 to 5 keep every certificate
    // distinct.
    Cert ca = NewCert("Pexaldo Test CA", caKey.get(), nullptr, nullptr, nullptr, -day, 30 * day, 1);
    Cert other = NewCert("Pexaldo Other CA", otherKey.get(), nullptr, nullptr, nullptr, -day, 30 * day, 2);
    const char* names = "DNS:localhost,IP:127.0.0.1,IP:::1";
    Cert server = NewCert("localhost", serverKey.get(), ca.get(), caKey.get(), names, -day, 30 * day, 3);
    // Signed by the trusted CA, so only the host name check can reject it.
    Cert wrongHost = NewCert("elsewhere.invalid", serverKey.get(), ca.get(), caKey.get(), "DNS:elsewhere.invalid", -day,
                             30 * day, 4);
    Cert expired = NewCert("localhost", serverKey.get(), ca.get(), caKey.get(), names, -3 * day, -day, 5);
    auto path = [&](const char* name) { return (std::filesystem::path(files.dir) / name).string(); };
    files.caFile = path("ca.pem");
    files.otherCaFile = path("other-ca.pem");
    files.certFile = path("gateway.pem");
    files.keyFile = path("gateway.key");
    files.wrongHostCertFile = path("wrong-host.pem");
    files.expiredCertFile = path("expired.pem");
    WritePem(files.caFile, ca.get());
    WritePem(files.otherCaFile, other.get());
    WritePem(files.certFile, server.get());
    WritePem(files.wrongHostCertFile, wrongHost.get());
    WritePem(files.expiredCertFile, expired.get());
    WriteKey(files.keyFile, serverKey.get());
  }
  ~Made() {
    std::error_code ec;
    std::filesystem::remove_all(files.dir, ec);
  }
};

}  // namespace tls_detail

// Built on the first call as a function-local static, whose initialization C++ runs once even with
// several threads; if it throws, the next call tries again, and the folder is removed at process
// exit.
inline const TestTlsFiles& TestTls() {
  static const tls_detail::Made made;
  return made.files;
}

}  // namespace px::testing
