#pragma once

#include <exception>
#include <string>

namespace zelnor {

/// An error of the sign-in or of the service as a person reads it, for log
/// lines and the web page: no class names, no quoting, no raw answers. A
/// sign-in failure keeps its text and adds Apple's own words:
/// "Sign-in failed: Invalid email/password combination. (Apple: Your Apple ID
/// or password was incorrect.)". A connection failure adds its cause ("Cannot
/// connect to Apple iCloud service (Connection refused)"). Any other error
/// reads as its text.
std::string readable_error(const std::exception& error);

}  // namespace zelnor
