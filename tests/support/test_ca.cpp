/*
 * Builds a two-level certificate chain in memory with OpenSSL: a self-signed CA and a server
 * certificate it signs, each with a fresh P-256 key. The certificates and the server key come back
 * as PEM text. newCert fills the common fields, addExt appends extensions in the issuer's context,
 * pemOf serialises, and writeTo stores the three strings under fixed file names.
 */
#include "test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace testsupport {
namespace {

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("EVP_EC_gen");
  return key;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Both certificates are supplied so that "hash" and "keyid" can be computed. The leaf's
  // authority key identifier is taken from the CA's subject key identifier, so the CA must have
  // that extension before any leaf is built.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const char* cn, X509* issuer, long serial) {
  X509* cert = X509_new();
  // Version 2 is the zero-based encoding of X.509 v3, which the extensions need. notBefore is set
  // an hour back so a small clock difference cannot make the certificate not yet valid. It expires
  // after seven days.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The pointer refers into the BIO's own buffer, so the bytes are copied into a string before
  // BIO_free releases it.
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace

TestPki makeTestPki(const std::string& dnsName, const std::string& ip) {
  EVP_PKEY* caKey = newKey();
  X509* ca = newCert(caKey, "Quillo Test CA", nullptr, 1);
  addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, caKey, EVP_sha256());

  EVP_PKEY* key = newKey();
  X509* leaf = newCert(key, dnsName.c_str(), ca, 2);
  addExt(leaf, ca, NID_basic_constraints, "CA:FALSE");
  addExt(leaf, ca, NID_ext_key_usage, "serverAuth");
  addExt(leaf, ca, NID_authority_key_identifier, "keyid");
  std::string san = "DNS:" + dnsName + (ip.empty() ? "" : ",IP:" + ip);
  addExt(leaf, ca, NID_subject_alt_name, san.c_str());
  X509_sign(leaf, caKey, EVP_sha256());

  TestPki pki{pemOf(ca), pemOf(leaf), pemOf(key)};
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  return pki;
}

TestPki::Files TestPki::writeTo(const std::string& dir) const {
  Files f{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  std::ofstream(f.caFile) << caCertPem;
  std::ofstream(f.certFile) << serverCertPem;
  std::ofstream(f.keyFile) << serverKeyPem;
  return f;
}

}  // namespace testsupport
