// The server core's options for tests: 127.0.0.1, an ephemeral port (Server::port()).
#pragma once

#include "http/server.h"

namespace velmo_test {

inline http::ServerOptions LoopbackServerOptions() {
  http::ServerOptions options;
  options.bindAddress = "127.0.0.1";
  return options;
}

}  // namespace velmo_test
