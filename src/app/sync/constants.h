#pragma once

namespace zelnor {

/// Retry bound of the downloader's loop; with 0 every download gets one attempt.
inline constexpr int MAX_RETRIES = 0;
/// Unit, in seconds, of the downloader's waits between attempts.
inline constexpr int WAIT_SECONDS = 5;

}  // namespace zelnor
