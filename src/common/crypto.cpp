/*
 * Wraps OpenSSL for hex digests, random bytes and AES-256-GCM without throwing. Digests and random
 * bytes return an empty string on failure, and sealing and opening return nullopt. Seal and open
 * each build a fresh cipher context, which the unique_ptr frees on every return path.
 */
#include "common/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace quillo {
namespace {

std::string digestHex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest returns an empty string rather than partial hex.
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string text;
  text.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    text += hex[out[i] >> 4];
    text += hex[out[i] & 15];
  }
  return text;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string md5Hex(std::string_view data) { return digestHex(EVP_md5(), data); }
std::string sha256Hex(std::string_view data) { return digestHex(EVP_sha256(), data); }

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) return {};
  return out;
}

std::optional<std::string> aesGcmSeal(std::string_view key32, std::string_view nonce12, std::string_view plain) {
  if (key32.size() != 32 || nonce12.size() != 12) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key32), bytes(nonce12)) != 1) {
    return std::nullopt;
  }
  // Leaves room for the ciphertext, which in GCM has the same length as the plaintext, plus 16
  // bytes at the end for the tag.
  std::string out(plain.size() + 16, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // Update is skipped for empty input, so sealing an empty string still yields the 16-byte tag.
  if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), dst, &len, bytes(plain), static_cast<int>(plain.size())) != 1) {
    return std::nullopt;
  }
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), dst + len, &fin) != 1) return std::nullopt;
  // GCM writes no bytes at the final step, so the tag goes directly after the plain.size()
  // ciphertext bytes.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, dst + plain.size()) != 1) return std::nullopt;
  return out;
}

std::optional<std::string> aesGcmOpen(std::string_view key32, std::string_view nonce12, std::string_view sealed) {
  if (key32.size() != 32 || nonce12.size() != 12 || sealed.size() < 16) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key32), bytes(nonce12)) != 1) {
    return std::nullopt;
  }
  // Everything except the last 16 bytes is ciphertext, and those 16 bytes are the tag.
  size_t n = sealed.size() - 16;
  std::string out(n, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), dst, &len, bytes(sealed), static_cast<int>(n)) != 1) return std::nullopt;
  // The tag is copied because the control call takes a writable pointer.
  std::string tag(sealed.substr(n));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) return std::nullopt;
  int fin = 0;
  // The final step checks the tag set above and fails on any mismatch of data, key or nonce, so
  // altered input yields nullopt instead of plaintext.
  if (EVP_DecryptFinal_ex(ctx.get(), dst + len, &fin) != 1) return std::nullopt;
  return out;
}

}  // namespace quillo
