#pragma once

#include <chrono>
#include <functional>

#include "client/callbacks.h"

namespace zelnor {

class Logger;
class PhotoAsset;
class PhotoLibrary;

/// Waits between two attempts of a deletion; tests pass one that only counts.
using DeleteRetrySleep = std::function<void(std::chrono::milliseconds)>;

/// Attempts at a deletion the service answers with TRY_AGAIN_LATER (its zone
/// lock was busy) before it counts as failed, and the first wait (doubled
/// after each attempt).
inline constexpr int DELETE_ATTEMPTS = 4;
inline constexpr std::chrono::milliseconds DELETE_FIRST_WAIT{1000};

/// Marks the asset deleted in the library (it moves to "Recently Deleted"):
/// one POST to the library's records/modify, repeated with back-off while the
/// service answers that record with TRY_AGAIN_LATER. True when the answer
/// confirms the record deleted; a per-record error (CONFLICT, NOT_FOUND, ...)
/// or an answer that names no result is logged at error and gives false.
/// Errors of the session propagate.
bool delete_photo(Logger& logger, PhotoLibrary& library, const PhotoAsset& photo,
                  const FilenameBuilder& filename_builder, const DeleteRetrySleep& sleep = {});

/// Sends nothing; logs the deletion that would happen.
void delete_photo_dry_run(Logger& logger, PhotoLibrary& library, const PhotoAsset& photo,
                          const FilenameBuilder& filename_builder);

}  // namespace zelnor
