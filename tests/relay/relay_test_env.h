#pragma once

// Shared set-up of the relay tests: one throw-away CA per test process, trusted
// through QL_CA_FILE, and a way to run a task on the program's network thread.
#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/runtime.h"
#include "state/info.h"
#include "test_ca.h"

namespace relaytest {

const testsupport::TestPki& pki();

template <class T>
T runIo(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(quillo::runtime().io(), std::move(task), boost::asio::use_future).get();
}

}  // namespace relaytest
