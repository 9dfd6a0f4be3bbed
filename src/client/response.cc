/*
 * Serves one body from two sources: an open transfer, or text already held in content_. content()
 * drains an open transfer into content_, while read() hands out pieces from whichever source is
 * active.
 */
#include "client/response.h"

#include <algorithm>
#include <cstring>

#include "client/http_transport.h"

namespace zelnor {

Response::Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

bool Response::is_streaming() const { return transfer_ != nullptr; }

const std::string& Response::content() {
  if (transfer_) {
    std::string rest;
    char chunk[16384];
    while (const std::size_t n = read(chunk, sizeof chunk)) rest.append(chunk, n);
    // Only the unread rest is kept: bytes that earlier read() calls took from the stream are not
    // in content_.
    content_ = std::move(rest);
    content_pos_ = 0;
  }
  return content_;
}

nlohmann::ordered_json Response::json() {
  if (parsed_) {
    nlohmann::ordered_json parsed = std::move(*parsed_);
    parsed_.reset();
    return parsed;
  }
  return nlohmann::ordered_json::parse(content());
}

std::size_t Response::read(char* buf, std::size_t n) {
  if (n == 0) return 0;
  if (!transfer_) {
    const std::size_t count = std::min(n, content_.size() - content_pos_);
    std::memcpy(buf, content_.data() + content_pos_, count);
    content_pos_ += count;
    return count;
  }
  std::size_t count = 0;
  try {
    count = transfer_->read(buf, n);
  } catch (...) {
    // Once the transfer is dropped, is_streaming() turns false and later reads use content_.
    transfer_.reset();
    throw;
  }
  if (count == 0) transfer_.reset();
  return count;
}

}  // namespace zelnor
