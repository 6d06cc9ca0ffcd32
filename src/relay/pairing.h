#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "process/fork.h"
#include "server/server.h"

namespace quillo {

// Guards the QR channel's connection, the pairing window handle and the exit values.
extern std::mutex apiQrcodeConnectMux;

// The phone URL for this channel at time t (ms since the epoch): the phone page
// URL, "?", and exitJs, exitUrl, h, id, t, token, ws form-encoded in key order.
std::string buildPhoneUrl(const std::string& phonePage, const std::string& phoneExitJs,
                          const std::string& phoneExitUrl, int64_t t);
// Check value 2 of the shortener request: 4 hex digits of SHA-256(machineId + url).
std::string shortenCheckValue(const std::string& machineId, const std::string& url);

// The short phone URL, or "" when shortening failed.
boost::asio::awaitable<std::string> ApiPhoneConnectUrl_(std::string phonePage, std::string phoneExitJs,
                                                        std::string phoneExitUrl);

void OpenQrcodeConnect(const std::string& exitJs, const std::string& exitUrl, const std::string& phoneUrl,
                       const std::string& phoneExitJs, const std::string& phoneExitUrl, bool isInternal);
// Ends the QR channel's listener with its end-of-pairing message.
void QrcodeConnectClosed();

boost::asio::awaitable<void> ApiPhoneConnectUrl(HttpCtx& ctx);
boost::asio::awaitable<void> ApiQrcodeConnect(HttpCtx& ctx);
boost::asio::awaitable<void> ApiWsQrcodeConnect(HttpCtx& ctx);
boost::asio::awaitable<void> ApiAjaxQrcodeConnect(HttpCtx& ctx);
boost::asio::awaitable<void> ApiPhoneInfo(HttpCtx& ctx);
boost::asio::awaitable<void> ApiPhoneSendTextEnable(HttpCtx& ctx);

// How long "/api/phoneInfo" waits for the phone; tests shorten it.
std::chrono::milliseconds& phoneInfoWait();

// Registers the pairing routes with the local server.
void registerPairingRoutes();

}  // namespace quillo
