/*
 * Runs a speech-to-text WebSocket connection from the upgrade to its session log. recv_loop()
 * feeds client messages to the AsrStream and puts the replies on a channel, which the send loop
 * writes to the socket. Each model step's inputs travel on a second channel that handle_socket()
 * empties once the first loop ends or the timer fires. Ownership drives the shutdown: each loop
 * holds its own references, and a channel closes when its sender is dropped.
 */
#include "server/asr/session.h"

#include <utility>
#include <vector>

#include "base/error.h"
#include "model/cpu_threads.h"
#include "server/asr/asr_module.h"
#include "server/asr/session_log.h"
#include "server/asr/stream.h"
#include "server/asr_common/out_encoder.h"
#include "server/asr_common/step_inputs.h"
#include "server/session/api_key.h"
#include "server/session/send_loop.h"
#include "server/session/session_loops.h"
#include "server/session/upgrade.h"
#include "server/logging/log.h"
#include "server/protocol/rejection.h"
#include "server/runtime/blocking_channel.h"
#include "server/session/model_thread.h"
#include "server/runtime/runtime.h"
#include "server/runtime/spawn_named.h"

namespace zorvi::server::asr {

namespace {

asio::awaitable<HttpResponse> serve_request(HttpRequest& request,
                                            std::shared_ptr<const AsrModule> module,
                                            std::shared_ptr<const Config> config) {
  co_return accept_query_and_upgrade<AsrStreamingQuery>(
      request, config->authorized_ids, "handling asr-streaming query", read_asr_streaming_query,
      "asr",
      [module = std::move(module)](std::shared_ptr<WebSocketSession> socket,
                                   const AsrStreamingQuery& query) {
        // handle_socket() takes the query by value, so its coroutine keeps a copy that outlives
        // this reference.
        return handle_socket(std::move(socket), module, query);
      });
}

}  // namespace

Handler asr_streaming_handler(std::shared_ptr<const AsrModule> module,
                              std::shared_ptr<const Config> config) {
  return [module = std::move(module), config = std::move(config)](HttpRequest& request) {
    // The handler serves many requests, so it passes copies of both pointers and keeps its own.
    return serve_request(request, module, config);
  };
}

asio::awaitable<void> recv_loop(std::shared_ptr<WebSocketSession> socket,
                                std::shared_ptr<AsrStream> stream, UnboundedSender<OutMsg> out_tx,
                                std::shared_ptr<const AsrModule> module) {
  (void)module;  // keeps the model and the condition alive while the stream runs
  // Model steps run on this thread, so a long step does not block the connection's coroutine.
  ModelThread model("model_loop", Runtime::current().blocking());
  for (;;) {
    auto message = co_await socket->read();
    if (!message) co_return;
    if (!message->binary) continue;
    // The message is decoded in the capture, before the step is handed to the model thread, so a
    // decoding error is thrown from here and the stream is left untouched.
    auto stepping = model.run([stream, in = read_asr_in_msg(message->data)]() mutable {
      return stream->handle(std::move(in));
    });
    // Waiting here before the next read keeps one message in the stream at a time. AsrStream has
    // no lock, and replies stay in the order of the messages that caused them.
    std::vector<OutMsg> outs = co_await std::move(stepping);
    for (auto& out : outs) {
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
  // The decoding callback holds its own reference to the tokenizer, while the condition is a bare
  // pointer into the module. That is why recv_loop() is also given the module.
  auto stream = std::make_shared<AsrStream>(
      module->new_state(),
      [tokenizer](const std::vector<std::uint32_t>& ids) { return tokenizer->decode(ids); },
      parts.condition ? &*parts.condition : nullptr,
      step_inputs_sender(std::move(log_tx), kAsrLogTarget));
  release_kernel_threads();  // the new state's kernels ran on this runtime worker

  SessionLoops loops(co_await asio::this_coro::executor);
  // The only sender moves into recv_loop(), so when that loop ends the channel closes and the send
  // loop finishes after writing what is still queued.
  loops.start("recv_loop", recv_loop(socket, stream, std::move(out_tx), module));
  loops.start("send_loop", send_loop(socket, std::move(out_rx), OutMsgEncoder{},
                                     SendLoopOptions{.exit_log_target = kAsrLogTarget}));
  loops.set_cap(kSessionTimeout);
  // Dropping these references leaves the lifetime to the loops: the stream, with its model state
  // and log sender, is freed when recv_loop() is done with it, not when the session log has been
  // written.
  stream.reset();
  socket.reset();

  // Either loop may end first, or the timer may fire; only the timer is logged as an error here.
  const SessionLoops::End first = co_await loops.next_end();
  if (first.index == SessionLoops::kCap) ZLOG_ERROR(kAsrLogTarget, "reached timeout");

  std::vector<StepLog> steps;
  // The drain stops at the first empty result instead of waiting for the channel to close, because
  // recv_loop() may still be running after a timeout. Steps made after the drain are not in the
  // log.
  for (auto next = log_rx.try_recv(); next.has_value(); next = log_rx.try_recv()) {
    steps.push_back(next.take());
  }
  save_session_log(parts.log_dir, parts.instance_name, query, steps);
  ZLOG_INFO(kAsrLogTarget, "exiting handle-socket");
  // The other loops go on serving the client until they end by themselves.
  co_await loops.join_all();
}

}  // namespace zorvi::server::asr
