#pragma once

#include <string>

#include "server/fs.h"
#include "server/http_c.h"

namespace quillo {

// Answers one request from fs the way a standard static file server does: GET
// and HEAD, type by extension, Last-Modified with conditional requests, byte
// ranges, directory redirects, index pages and listings. urlPath is the
// decoded request path. The stored gzip stream of a file goes out unchanged
// when the client takes gzip and asks for no range.
void serveFiles(FileSystem& fs, const HttpRequest& req, const std::string& urlPath, HttpResponse& res);

// Content type for a file name by its extension ("" when unknown).
std::string contentTypeByExtension(const std::string& name);

// "Mon, 02 Jan 2006 15:04:05 GMT" and back.
std::string httpDate(int64_t unixSeconds);
std::optional<int64_t> parseHttpDate(std::string_view text);

}  // namespace quillo
