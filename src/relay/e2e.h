#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "common/error.h"

namespace quillo {

// An RSA key (private, or public only).
using RsaKey = std::shared_ptr<EVP_PKEY>;

// A fresh key pair; none on failure (logged).
RsaKey GenerateKeyPair(int bits);
// PEM with the label "RSA PUBLIC KEY" around the DER SubjectPublicKeyInfo.
Result<std::string> PublicKeyToPemStr(const RsaKey& key);
// Any label is accepted; the content must be a SubjectPublicKeyInfo of an RSA key.
Result<RsaKey> ParsePublicKeyFromPemStr(std::string_view pem);

// RSA-OAEP with SHA-256 (digest and mask), empty label.
std::string EncryptWithPublicKey(std::string_view plain, const RsaKey& key);
std::string DecryptWithPrivateKey(std::string_view cipher, const RsaKey& key);

// The largest OAEP-SHA-256 message for a 1024-bit key.
inline constexpr size_t kE2ePieceSize = 62;

// Pieces of 62 bytes, each encrypted and base64-encoded.
std::vector<std::string> EncrpytBytesToBase64(std::string_view data, const RsaKey& key);
// Pieces that do not decode or decrypt are left out.
std::string DecryptBase64ToBytes(const std::vector<std::string>& pieces, const RsaKey& key);

}  // namespace quillo
