#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillo {

std::string md5Hex(std::string_view data);     // 32 lowercase hex digits
std::string sha256Hex(std::string_view data);  // 64 lowercase hex digits
// Bytes from the system's secure random source; empty on failure.
std::string randomBytes(size_t n);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag, no additional data.
// Seal returns ciphertext followed by the tag.
std::optional<std::string> aesGcmSeal(std::string_view key32, std::string_view nonce12, std::string_view plain);
std::optional<std::string> aesGcmOpen(std::string_view key32, std::string_view nonce12, std::string_view sealed);

}  // namespace quillo
