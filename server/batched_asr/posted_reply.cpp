#include "server/batched_asr/posted_reply.h"

#include <exception>
#include <optional>
#include <utility>

#include "server/http/utils.h"
#include "server/logging/log.h"
#include "server/runtime/select.h"

namespace zorvi::server::batched_asr {

namespace {

asio::awaitable<void> transcribe_into(asio::awaitable<std::vector<asr::OutMsg>> transcription,
                                      std::vector<asr::OutMsg>& out) {
  out = co_await std::move(transcription);
}

}  // namespace

asio::awaitable<HttpResponse> posted_transcription_reply(
    const ClientPresence& client, asio::awaitable<std::vector<asr::OutMsg>> transcription,
    std::string log_target) {
  std::optional<HttpError> failure;
  try {
    std::vector<asr::OutMsg> messages;
    std::vector<asio::awaitable<void>> operations;
    operations.push_back(transcribe_into(std::move(transcription), messages));
    operations.push_back(client.wait_gone());
    const FirstDone done = co_await first_of(std::move(operations));
    if (done.index == 1) {
      ZLOG_INFO(log_target, "client gone, transcription dropped");
      co_return HttpResponse::empty(503);
    }
    if (done.error) std::rethrow_exception(done.error);
    std::string json;
    asr::write_asr_out_msgs_json(messages, json);
    co_return HttpResponse::with_type(200, "application/json", std::move(json));
  } catch (const std::exception& e) {
    failure.emplace(e);
  }
  co_return error_reply(*failure);
}

}  // namespace zorvi::server::batched_asr
