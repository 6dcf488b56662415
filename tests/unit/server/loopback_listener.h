#pragma once
// A listener on 127.0.0.1 that serves a router on a runtime, for tests that talk to a live
// server. Its accept loop runs on a strand; the destructor closes the acceptor on that strand and
// waits for the loop to end, so the loop never runs on a destroyed acceptor and the acceptor is
// never used from two threads at once. Declare it after the runtime, so it goes first.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <memory>

#include "server/http/connection.h"
#include "server/runtime/runtime.h"

namespace zorvi::server::testing {

class LoopbackListener {
 public:
  LoopbackListener(Runtime& runtime, std::shared_ptr<const Router> router)
      : strand_(asio::make_strand(runtime.executor())),
        acceptor_(runtime.executor(),
                  asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    ended_ = asio::co_spawn(strand_, serve(acceptor_, std::move(router)), asio::use_future);
  }
  ~LoopbackListener() {
    asio::post(strand_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
    ended_.wait();  // serve ends by throwing "listener closed"
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::strand<Executor> strand_;
  asio::ip::tcp::acceptor acceptor_;
  std::future<void> ended_;
};

}  // namespace zorvi::server::testing
