// A request refused before its handler runs: the status and plain-text body of the reply.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvi::server {

class Rejection : public zorvi::Error {
 public:
  Rejection(int status, std::string body) : zorvi::Error(std::move(body)), status_(status) {}

  int status() const { return status_; }
  // The reply body; what() holds the same text.
  const std::string& body() const { return message(); }

  static constexpr std::string_view kContentType = "text/plain; charset=utf-8";

 private:
  int status_;
};

}  // namespace zorvi::server
