#pragma once

#include "client/callbacks.h"

namespace zelnor {

class Logger;
class PhotoAsset;
class PhotoLibrary;

/// Marks the asset deleted in the library (it moves to "Recently Deleted"):
/// one POST to the library's records/modify. Errors of the session propagate.
void delete_photo(Logger& logger, PhotoLibrary& library, const PhotoAsset& photo,
                  const FilenameBuilder& filename_builder);

/// Sends nothing; logs the deletion that would happen.
void delete_photo_dry_run(Logger& logger, PhotoLibrary& library, const PhotoAsset& photo,
                          const FilenameBuilder& filename_builder);

}  // namespace zelnor
