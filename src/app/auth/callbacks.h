#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/settings/password_provider.h"

namespace zelnor {

/// Takes the user name; gives a password, or nothing when this source has none.
using PasswordReader = std::function<std::optional<std::string>(const std::string& username)>;
/// Told the user name and the password that worked; must not fail.
using PasswordWriter = std::function<void(const std::string& username, const std::string& password)>;
using PasswordSource = std::pair<PasswordReader, PasswordWriter>;
/// The password-source table: sources in the order they are asked.
using PasswordProviders = std::vector<std::pair<PasswordProvider, PasswordSource>>;
/// The same table keyed by each source's value ("parameter", "keyring", ...), order kept.
using PasswordProvidersByName = std::vector<std::pair<std::string, PasswordSource>>;

/// Sends the notice that verification is needed.
using Notificator = std::function<void()>;

}  // namespace zelnor
