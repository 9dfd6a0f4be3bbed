#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "app/status/status.h"

namespace zelnor::testing {

/// Plays the web page: waits until the run asks (status `asked`), then posts
/// `answer` the way the web server does. Gives up after ten seconds so that a
/// run that never asks fails its test instead of hanging it.
inline bool answer_from_web(StatusExchange& status, Status asked, const std::string& answer) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (status.get_status() != asked) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status.set_payload(answer);
}

}  // namespace zelnor::testing
