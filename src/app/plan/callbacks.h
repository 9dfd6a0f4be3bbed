#pragma once

#include <functional>

#include "client/callbacks.h"

namespace zelnor {

struct AssetPlan;
class Counter;
class TrelvaneService;

/// Answers whether an asset is to be processed at all.
using Passer = std::function<bool(const PhotoAsset&)>;
/// Plans an asset and downloads what the plan asks for; answers the plan
/// with each download's result in it.
using Downloader = std::function<AssetPlan(TrelvaneService&, Counter&, const PhotoAsset&)>;

}  // namespace zelnor
