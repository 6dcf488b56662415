/*
 * Parses the command line, runs one of three subcommands and turns the outcome into the process's
 * exit status. The short subcommands print a built-in file or try to load configurations. The
 * worker path reads the configuration, starts logging, builds the modules and their router, and
 * only then binds the port and serves. Failures inside the worker travel as exceptions to
 * run_worker, which lets go of the log writer before it prints the error.
 */
#include "server/main_sequence.h"

#include <cstdio>
#include <optional>

#include "model/cpu_memory.h"
#include "model/cpu_threads.h"
#include "base/error.h"
#include "server/build_info.h"
#include "server/config/config.h"
#include "server/config/resolve.h"
#include "server/embedded_files.h"
#include "server/fixed_routes.h"
#include "server/http/connection.h"
#include "server/http/descriptors.h"
#include "server/logging/init.h"
#include "server/logging/log.h"
#include "server/modules/build_modules.h"
#include "server/protocol/utf8.h"
#include "server/runtime/runtime.h"

namespace zorvi::server {
namespace {

constexpr const char* kTarget = "zorvi_server";

// The length is passed explicitly because a string_view need not end in a NUL. Flushing at once
// keeps text on stdout and stderr in the order it was written.
void write_to(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int error_tail(std::string_view message) {
  write_to(stderr, "Error: " + std::string(message) + "\n");
  return 1;
}

// Binds the one listening address; the system's message names what went wrong.
asio::ip::tcp::acceptor bind_listener(const asio::ip::tcp::endpoint& endpoint) {
  // The acceptor starts out closed, so that each set-up step below can report through `ec` instead
  // of throwing from the constructor.
  asio::ip::tcp::acceptor acceptor(Runtime::current().executor());
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only while `ec` is clear, so the error reported is that of the first step that
  // failed. The address reuse option has to be set before bind to affect it. On Linux a taken port
  // gives "Address already in use (os error 98)".
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  }
  return acceptor;
}

// Everything `worker` does after the configuration is read; `guard` keeps the log writer and
// is owned by the caller so it is dropped (and the queue flushed) before "Error: {}".
asio::awaitable<void> start_worker(const WorkerArgs& args, Config config,
                                   std::optional<log::LogGuard>& guard) {
  // Logging options come partly from the configuration, so nothing can be logged before it has
  // been read.
  guard.emplace(
      log::init_logging(log::LoggingOptions{config.log_dir, config.instance_name, args.log_level,
                                            args.silent, build_info_debug(make_build_info())}));
  ZLOG_INFO(kTarget, "starting worker", {{"num_workers", Runtime::current().num_workers()}});
  ZLOG_INFO(kTarget, "file descriptor limit", {{"limit", raise_descriptor_limit()}});

  const std::string static_dir = resolve_config_string(config.static_dir);
  // This copy is made while `config` is still whole; build_modules below takes the original by
  // move, and `static_dir` is read before that for the same reason.
  auto shared_config = std::make_shared<const Config>(config);

  configure_cpu_thread_pools();
  keep_step_memory_in_heap();
  auto state = std::make_shared<AppState>();
  state->modules = build_modules(args, std::move(config));
  auto router = std::make_shared<const Router>(app_router(state, static_dir, shared_config));

  const auto endpoint = listening_endpoint(args.addr, args.port);
  ZLOG_INFO(kTarget, "listening on http://" + endpoint_text(endpoint));
  // Binding comes after the modules are built, so no client can connect while models load. The
  // cost is that a port already in use is reported only after loading.
  auto acceptor = bind_listener(endpoint);
  co_await serve(acceptor, router);
}

}  // namespace

asio::ip::tcp::endpoint listening_endpoint(std::string_view addr, std::uint16_t port) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(addr), ec);
  // Only literals are taken as they are; no name is ever resolved.
  if (ec || (address.is_v6() && address.to_v6().scope_id() != 0)) {
    address = asio::ip::address_v6::loopback();
  }
  return asio::ip::tcp::endpoint(address, port);
}

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto& address = endpoint.address();
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

int run_configs(const ConfigsArgs& args) {
  const auto bytes = builtin_file(args.which);
  if (!bytes) {
    write_to(stderr, "Unknown config: " + args.which + "\n");
    return 1;
  }
  write_to(stdout, utf8_lossy(*bytes) + "\n");
  return 0;
}

// Stops at the first file that fails, leaving the later ones unread. An empty list succeeds with
// status 0.
int run_validate(const ValidateArgs& args) {
  log::install_stdout_logger();
  for (const auto& path : args.configs) {
    try {
      load_config(path);
    } catch (const std::exception& e) {
      return error_tail(e.what());
    }
    ZLOG_INFO(kTarget, "loaded succesfully", {{"config", path}});
  }
  return 0;
}

asio::awaitable<int> run_worker(const WorkerArgs& args) {
  // Declared outside the block so that the message outlives the log guard.
  std::string failure;
  {
    // Sits outside the try block: were it inside, or local to start_worker, the exception would
    // destroy it before the handler ran.
    std::optional<log::LogGuard> guard;
    try {
      Config config = load_config(args.config);
      co_await start_worker(args, std::move(config), guard);
      // Reached when serving ends without an exception, which still counts as a failure and gives
      // status 1.
      failure = "the server stopped serving";
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }  // the log writer is flushed and stopped here, before the error is printed
  co_return error_tail(failure);
}

// The arguments are taken by value, so the coroutine frame owns them across suspensions. `parsed`
// lives in the same frame, which keeps the reference handed to run_worker valid until that
// coroutine finishes.
asio::awaitable<int> async_main(std::vector<std::string> args) {
  ParseResult parsed = parse_args(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    write_to(stdout, exit->out);
    write_to(stderr, exit->err);
    co_return exit->status;
  }
  Command& command = std::get<Args>(parsed).command;
  if (auto* configs = std::get_if<ConfigsArgs>(&command)) co_return run_configs(*configs);
  if (auto* validate = std::get_if<ValidateArgs>(&command)) co_return run_validate(*validate);
  co_return co_await run_worker(std::get<WorkerArgs>(command));
}

}  // namespace zorvi::server
