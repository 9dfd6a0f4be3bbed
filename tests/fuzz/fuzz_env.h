#pragma once

// Process set-up shared by the fuzz targets.

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "client/log.h"

namespace zelnor::fuzz {

/// Drops log records (formatting still runs) and puts temporary folders in
/// memory when the host has /dev/shm: the session writes and syncs its files
/// after every exchange, which would otherwise bound the speed of a run.
inline void quiet_in_memory_process() {
  set_log_sink([](const LogRecord&) {});
  std::error_code error;
  if (std::filesystem::is_directory("/dev/shm", error)) setenv("TMPDIR", "/dev/shm", 1);
}

}  // namespace zelnor::fuzz
