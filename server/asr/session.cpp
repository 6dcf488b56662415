#include "server/asr/session.h"

#include <utility>
#include <vector>

#include "base/error.h"
#include "server/asr/asr_module.h"
#include "server/asr/request_checks.h"
#include "server/asr/send_loop.h"
#include "server/asr/session_log.h"
#include "server/asr/socket_ops.h"
#include "server/asr/stream.h"
#include "server/logging/log.h"
#include "server/protocol/rejection.h"
#include "server/runtime/blocking_channel.h"
#include "server/runtime/select.h"
#include "server/runtime/spawn_named.h"

namespace zorvi::server::asr {

namespace {

constexpr const char* kRouteTarget = "zorvi_server";

// Copies one step's inputs to the CPU for the session log; a failure is logged and the step
// goes on.
AsrStepCallback step_logger(BlockingSender<StepLog> log_tx) {
  return [log_tx = std::move(log_tx)](const at::Tensor& text,
                                      const std::vector<at::Tensor>& audio) mutable {
    try {
      std::vector<at::Tensor> codes;
      codes.reserve(audio.size());
      for (const auto& a : audio) codes.push_back(a.to(at::kCPU));
      log_tx.send(StepLog{text.to(at::kCPU), at::stack(codes, 1)});
    } catch (...) {
      ZLOG_ERROR(kAsrLogTarget, "failed to send log",
                 {{"err", log::display(current_error_full())}});
    }
  };
}

asio::awaitable<void> run_session(std::shared_ptr<WebSocketSession> socket,
                                  std::shared_ptr<const AsrModule> module,
                                  AsrStreamingQuery query) {
  try {
    co_await handle_socket(std::move(socket), std::move(module), std::move(query));
  } catch (...) {
    ZLOG_ERROR(kRouteTarget, "asr", {{"err", log::display(current_error_full())}});
  }
}

asio::awaitable<HttpResponse> serve_request(HttpRequest& request,
                                            std::shared_ptr<const AsrModule> module,
                                            std::shared_ptr<const Config> config) {
  auto accepted =
      accept_streaming_request(request, config->authorized_ids, "handling asr-streaming query");
  if (auto* refusal = std::get_if<HttpResponse>(&accepted)) co_return std::move(*refusal);
  auto query = std::get<AsrStreamingQuery>(std::move(accepted));
  co_return HttpResponse::upgrade([module = std::move(module), query = std::move(query)](
                                      std::shared_ptr<WebSocketSession> socket) {
    return run_session(std::move(socket), module, query);
  });
}

}  // namespace

Handler asr_streaming_handler(std::shared_ptr<const AsrModule> module,
                              std::shared_ptr<const Config> config) {
  return [module = std::move(module), config = std::move(config)](HttpRequest& request) {
    return serve_request(request, module, config);
  };
}

asio::awaitable<void> recv_loop(std::shared_ptr<WebSocketSession> socket,
                                std::shared_ptr<AsrStream> stream, UnboundedSender<OutMsg> out_tx,
                                std::shared_ptr<const AsrModule> module) {
  (void)module;  // keeps the model and the condition alive while the stream runs
  for (;;) {
    auto message = co_await on_socket(socket, socket->read());
    if (!message) co_return;
    if (!message->binary) continue;
    for (auto& out : stream->handle(read_asr_in_msg(message->data))) {
      try {
        out_tx.send(std::move(out));
      } catch (const ChannelClosed&) {
        throw Error("channel closed");
      }
    }
  }
}

asio::awaitable<void> handle_socket(std::shared_ptr<WebSocketSession> socket,
                                    std::shared_ptr<const AsrModule> module,
                                    AsrStreamingQuery query) {
  auto [out_tx, out_rx] = unbounded_channel<OutMsg>();
  auto [log_tx, log_rx] = blocking_channel<StepLog>();
  const auto& parts = module->parts();
  auto tokenizer = parts.text_tokenizer;
  auto stream = std::make_shared<AsrStream>(
      module->new_state(),
      [tokenizer](const std::vector<std::uint32_t>& ids) { return tokenizer->decode(ids); },
      parts.condition ? &*parts.condition : nullptr, step_logger(std::move(log_tx)));

  const auto executor = co_await asio::this_coro::executor;
  auto recv =
      spawn_named(executor, "recv_loop", recv_loop(socket, stream, std::move(out_tx), module));
  auto send = spawn_named(executor, "send_loop",
                          send_loop(socket, std::move(out_rx), SendLoopOptions{kAsrLogTarget}));
  stream.reset();
  socket.reset();

  const auto first = co_await first_of(recv.join(), send.join(), sleep_for(kSessionTimeout));
  if (first.index == 2) ZLOG_ERROR(kAsrLogTarget, "reached timeout");

  std::vector<StepLog> steps;
  for (auto next = log_rx.try_recv(); next.has_value(); next = log_rx.try_recv()) {
    steps.push_back(next.take());
  }
  save_session_log(parts.log_dir, parts.instance_name, query, steps);
  ZLOG_INFO(kAsrLogTarget, "exiting handle-socket");
}

}  // namespace zorvi::server::asr
