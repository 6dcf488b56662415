/*
 * Builds the shared replies, logging each failure on the server before its text goes into a 500
 * response.
 */
#include "server/http/utils.h"

#include "server/logging/log.h"

namespace zorvi::server {
namespace {
constexpr const char* kTarget = "zorvi_server::utils";
}  // namespace

// An Error is copied with its causes; any other exception keeps only its what() text.
HttpError::HttpError(const std::exception& e)
    : error_(dynamic_cast<const Error*>(&e) != nullptr ? *dynamic_cast<const Error*>(&e)
                                                       : Error(e.what())) {}

HttpError HttpError::current() {
  try {
    // Rethrows the exception in flight just to learn its type; outside a catch block this ends the
    // program through std::terminate.
    throw;
  } catch (const std::exception& e) {
    return HttpError(e);
  } catch (...) {
    return HttpError(Error("unknown error"));
  }
}

HttpResponse error_reply(const HttpError& error) {
  std::string full = error.full();
  ZLOG_ERROR(kTarget, "", {{"err", log::display(full)}});
  return HttpResponse::text(500, std::move(full));
}

HttpResponse json_reply(std::string json) {
  return HttpResponse::with_type(200, "application/json", std::move(json));
}

HttpResponse json_error_reply(const HttpError& error) {
  ZLOG_ERROR(kTarget, "returning internal server error 500", {{"err", log::display(error.full())}});
  return HttpResponse::text(500, error.message());
}

}  // namespace zorvi::server
