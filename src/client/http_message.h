#pragma once

// The plain parts of an HTTP message shared by the transport, the responses
// and the session: header lists, form-encoded queries, JSON bodies.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelnor {

/// Ordered header or parameter list; header names compare without case.
using Headers = std::vector<std::pair<std::string, std::string>>;
using QueryParams = std::vector<std::pair<std::string, std::string>>;

/// Value of the first header of this name (case ignored), if any.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);
/// Replaces the first header of this name (case ignored, keeping its place,
/// taking the new spelling) or appends it.
void set_header(Headers& headers, std::string_view name, std::string value);
/// Removes every header of this name (case ignored).
void remove_header(Headers& headers, std::string_view name);

/// JSON text the way the services' web clients write it: separators ", " and
/// ": ", characters beyond ASCII as \u escapes, keys in insertion order.
std::string json_dumps(const nlohmann::ordered_json& value);

/// `url` with `params` appended as a form-encoded query.
std::string url_with_params(const std::string& url, const QueryParams& params);

/// `location` (absolute or relative) resolved against `base`; `location`
/// unchanged when either does not parse.
std::string resolve_url(const std::string& base, const std::string& location);

}  // namespace zelnor
