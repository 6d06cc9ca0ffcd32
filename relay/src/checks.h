#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::relay {

// Dotted version numbers compared numerically, component by component; a missing
// component counts as 0, a component that is not a number as 0.
int compareVersions(std::string_view a, std::string_view b);

// Equality that takes the same time wherever the texts differ (the lengths are hidden too).
bool constantTimeEquals(std::string_view a, std::string_view b);

// The phone URL's "h": first 4 characters of base64(SHA-256(id + token + ws + t)).
std::string phoneUrlCheck(std::string_view id, std::string_view token, std::string_view ws, std::string_view t);
// The shortener's "h": first 4 hex digits of SHA-256(key + url).
std::string shortenCheck(std::string_view key, std::string_view url);

// Query string of a request target, percent- and plus-decoded. A key given twice keeps the first value.
std::map<std::string, std::string> parseQuery(std::string_view target);
std::string pathOf(std::string_view target);

// Base64url HMAC-SHA256.
std::string hmacTag(std::string_view key, std::string_view data);

// Pages a phone URL may point at: /en/phone.html, /zh-Hans/phone.html, /zh-Hant/phone.html.
bool isPhonePagePath(std::string_view path);
// True when url is "https://" + host + a phone page path + "?" + query, with no
// characters that do not belong in a URL.
bool isOwnPhoneUrl(std::string_view url, std::string_view host);

// "example.org:443" and "example.org" name the same https host.
std::string normalizeHttpsHost(std::string_view host);

}  // namespace quillo::relay
