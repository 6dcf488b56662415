/*
 * Stores header fields, builds the common kinds of response and names status codes. Header names
 * are lowered both when stored and when looked up, which is what makes the two meet. The factories
 * start from a default response and set the members that the connection code then tests to choose
 * how to send it: a websocket routine, a stream or a plain body.
 */
#include "server/http/message.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace zorvi::server {
namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char may hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}
}  // namespace

// A negative descriptor means there is nothing to close.
OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

// A repeated name is appended, not replaced: after adding "a" and then "b" under one name, get
// still returns "a".
void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(lower(name), std::string(value));
}

// The view points into the stored field, so it must not be used after the headers are changed or
// destroyed.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  const std::string key = lower(name);
  for (const auto& [n, v] : fields_) {
    if (n == key) return std::string_view(v);
  }
  return std::nullopt;
}

HttpResponse HttpResponse::text(unsigned status, std::string body) {
  return with_type(status, "text/plain; charset=utf-8", std::move(body));
}

HttpResponse HttpResponse::with_type(unsigned status, std::string_view content_type,
                                     std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.add("content-type", content_type);
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::empty(unsigned status) {
  HttpResponse r;
  r.status = status;
  return r;
}

HttpResponse HttpResponse::upgrade(WebSocketRoutine routine) {
  HttpResponse r;
  r.status = 101;
  r.websocket = std::move(routine);
  return r;
}

HttpResponse HttpResponse::streamed(unsigned status, std::string_view content_type,
                                    StreamedBody body) {
  HttpResponse r;
  r.status = status;
  r.headers.add("content-type", content_type);
  // Held by shared pointer, so copies of the response share one channel.
  r.stream = std::make_shared<StreamedBody>(std::move(body));
  return r;
}

std::string_view status_reason(unsigned status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    // Unlisted codes give an empty phrase, not an error.
    default:
      return "";
  }
}

}  // namespace zorvi::server
