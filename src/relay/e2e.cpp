/*
 * Wraps OpenSSL's EVP interface for the end-to-end scheme. RSA keys are held in shared_ptr with
 * EVP_PKEY_free as deleter, and public keys travel as PEM. Data is encrypted with RSA-OAEP over
 * SHA-256 in pieces small enough for one RSA block, each base64-encoded. Failures are logged and
 * yield a null key, an Error or an empty string instead of throwing.
 */
#include "relay/e2e.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "common/base64.h"
#include "common/log.h"

namespace quillo {
namespace {

// Reports the oldest queued error and clears the rest of the queue, so later calls see no stale
// entries; the fallback text is used when the queue was empty.
std::string opensslError(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The key is freed when the last copy of the RsaKey goes away.
RsaKey wrap(EVP_PKEY* key) { return RsaKey(key, EVP_PKEY_free); }

// Encryption and decryption both use these settings, so both ends agree on padding, digest and
// MGF1 digest; all three must succeed.
bool setOaep(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

RsaKey GenerateKeyPair(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!key) {
    Log("GenerateKeyPair : ", opensslError("key generation failed"));
    return nullptr;
  }
  return wrap(key);
}

Result<std::string> PublicKeyToPemStr(const RsaKey& key) {
  if (!key) return {"", Error("no key")};
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) return {"", Error(opensslError("cannot encode the public key"))};
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  int ok = PEM_write_bio(bio.get(), "RSA PUBLIC KEY", "", der, len);
  // der was allocated by i2d_PUBKEY and is freed whether or not the write succeeded.
  OPENSSL_free(der);
  if (ok <= 0) return {"", Error(opensslError("cannot write PEM"))};
  char* data = nullptr;
  // The BIO's bytes are copied into the returned string before the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return {std::string(data, static_cast<size_t>(n)), {}};
}

Result<RsaKey> ParsePublicKeyFromPemStr(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &der, &len) <= 0) {
    ERR_clear_error();
    return {nullptr, Error("failed to parse PEM block containing the key")};
  }
  const unsigned char* p = der;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  if (!key) return {nullptr, Error(opensslError("not a public key"))};
  // Wrapped before the type check so a non-RSA key is still freed on that return.
  RsaKey wrapped = wrap(key);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return {nullptr, Error("Key type is not RSA")};
  return {wrapped, {}};
}

std::string EncryptWithPublicKey(std::string_view plain, const RsaKey& key) {
  PkeyCtx ctx(key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr, EVP_PKEY_CTX_free);
  size_t outLen = 0;
  // The first call asks for the output size and the second writes into a buffer of that size. The
  // string is then shrunk to the length written. Any failure returns an empty string, e.g. more
  // than 62 bytes of plaintext for a 1024-bit key.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !setOaep(ctx.get()) ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &outLen, bytes(plain), plain.size()) <= 0) {
    Log("EncryptWithPublicKey : ", opensslError("no key"));
    return "";
  }
  std::string out(outLen, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen, bytes(plain), plain.size()) <=
      0) {
    Log("EncryptWithPublicKey : ", opensslError("encryption failed"));
    return "";
  }
  out.resize(outLen);
  return out;
}

namespace {

PkeyCtx decryptContext(const RsaKey& key) {
  PkeyCtx ctx(key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr, EVP_PKEY_CTX_free);
  // A null context, from a null key or a failed set-up, makes decryptWith log and return empty.
  if (ctx && (EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !setOaep(ctx.get()))) ctx.reset();
  return ctx;
}

std::string decryptWith(EVP_PKEY_CTX* ctx, std::string_view cipher) {
  size_t outLen = 0;
  if (!ctx || EVP_PKEY_decrypt(ctx, nullptr, &outLen, bytes(cipher), cipher.size()) <= 0) {
    Log("DecryptWithPrivateKey : ", opensslError("no key"));
    return "";
  }
  std::string out(outLen, '\0');
  if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &outLen, bytes(cipher), cipher.size()) <=
      0) {
    Log("DecryptWithPrivateKey : ", opensslError("decryption failed"));
    return "";
  }
  out.resize(outLen);
  return out;
}

}  // namespace

std::string DecryptWithPrivateKey(std::string_view cipher, const RsaKey& key) {
  return decryptWith(decryptContext(key).get(), cipher);
}

std::vector<std::string> EncrpytBytesToBase64(std::string_view data, const RsaKey& key) {
  std::vector<std::string> pieces;
  // e.g. 130 bytes gives pieces at offsets 0, 62 and 124 (62, 62 and 6 bytes); empty data gives no
  // pieces.
  for (size_t offset = 0; offset < data.size(); offset += kE2ePieceSize) {
    pieces.push_back(base64Encode(EncryptWithPublicKey(data.substr(offset, kE2ePieceSize), key)));
  }
  return pieces;
}

std::string DecryptBase64ToBytes(const std::vector<std::string>& pieces, const RsaKey& key) {
  std::string out;
  PkeyCtx ctx = decryptContext(key);  // one set-up for all pieces
  for (const auto& piece : pieces) {
    auto cipher = base64Decode(piece);
    if (!cipher) continue;
    // A piece that fails to decrypt adds nothing; the output joins the pieces that succeed, in
    // order.
    out += decryptWith(ctx.get(), *cipher);
  }
  return out;
}

}  // namespace quillo
