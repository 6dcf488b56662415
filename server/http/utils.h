// Replies shared by every handler: the error reply of the module routes and the JSON-or-error
// reply of the fixed routes.
#pragma once

#include <exception>
#include <string>
#include <variant>

#include "base/error.h"
#include "server/http/message.h"

namespace zorvi::server {

// The error every module route handler fails with: one error value, converted from any
// exception without losing its chain of causes.
class HttpError {
 public:
  explicit HttpError(const std::exception& e);
  explicit HttpError(Error error) : error_(std::move(error)) {}

  const std::string& message() const { return error_.message(); }
  // The message, then "Caused by:" and the causes.
  std::string full() const { return error_.full(); }
  const Error& error() const { return error_; }

  // The error being handled (call from a catch block).
  static HttpError current();

 private:
  Error error_;
};

// ERROR event with field `err` (the full form), then 500 with the full form as text body.
HttpResponse error_reply(const HttpError& error);

// 200 with `json` as an "application/json" body.
HttpResponse json_reply(std::string json);

// For an error: ERROR "returning internal server error 500" with `err` (the full form), then 500
// with the error's own message alone as text body.
HttpResponse json_error_reply(const HttpError& error);

// Runs `make_json`; its text becomes the JSON reply, an exception the 500 reply above.
template <class F>
HttpResponse json_or_error_reply(F&& make_json) {
  try {
    return json_reply(std::forward<F>(make_json)());
  } catch (const std::exception& e) {
    return json_error_reply(HttpError(e));
  }
}

}  // namespace zorvi::server
