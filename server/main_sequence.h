// The main task: reads the command line and carries out `configs`, `validate` or `worker`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/cli/args.h"

namespace zorvi::server {

namespace asio = boost::asio;

// Returns the process's exit status: 0 when the subcommand completed, 1 after "Error: {}" or
// "Unknown config: {}" on standard error, 2 for a malformed command line.
asio::awaitable<int> async_main(std::vector<std::string> args);

int run_configs(const ConfigsArgs& args);
int run_validate(const ValidateArgs& args);
// Serves until the process is terminated; returns only on a start-up or serving error.
asio::awaitable<int> run_worker(const WorkerArgs& args);

// `addr` as an IPv4 or IPv6 literal, or the IPv6 loopback address when it is not one.
asio::ip::tcp::endpoint listening_endpoint(std::string_view addr, std::uint16_t port);
// "1.2.3.4:80" or "[::1]:80".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

}  // namespace zorvi::server
