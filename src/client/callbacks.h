#pragma once

#include <functional>
#include <string>

namespace zelnor {

class PhotoAsset;

/// Text to text: drops or keeps non-ASCII characters of a file name.
using FilenameCleaner = std::function<std::string(const std::string&)>;
/// An asset's base file name under the account's policies.
using FilenameBuilder = std::function<std::string(const PhotoAsset&)>;
/// A live photo's video file name from the photo's base file name.
using LpFilenameGenerator = std::function<std::string(const std::string&)>;

}  // namespace zelnor
