#include "client/keyring.h"

#include <memory>

#include <libsecret/secret.h>

#include "client/exceptions.h"
#include "client/log.h"

namespace zelnor {
namespace {

// Items are matched on service and user name alone, whichever program stored them.
const SecretSchema& password_schema() {
  static const SecretSchema schema = {"org.zelnor.Password",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return schema;
}

Logger& keyring_logger() { return Logger::get("trelvane.keyring"); }

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// No bus to talk to, or nobody owning the secret service name on it: the
// store is simply absent, which differs from a store that refuses.
bool secret_service_absent(const GError& error) {
  if (error.domain == G_IO_ERROR) return true;
  if (error.domain != G_DBUS_ERROR) return false;
  switch (error.code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

const std::string service_name(KEYRING_SYSTEM);

}  // namespace

std::optional<std::string> get_password_from_keyring(const std::string& username) {
  GError* raw_error = nullptr;
  gchar* secret =
      secret_password_lookup_sync(&password_schema(), nullptr, &raw_error, "service",
                                  service_name.c_str(), "username", username.c_str(), nullptr);
  ErrorPtr error(raw_error);
  if (error) {
    if (secret_service_absent(*error)) {
      keyring_logger().warning("No secret service is available, the keyring is not used: {}",
                               error->message);
      return std::nullopt;
    }
    throw KeyringError(std::string("Reading the password from the keyring failed: ") +
                       error->message);
  }
  if (secret == nullptr) return std::nullopt;
  std::string password(secret);
  secret_password_free(secret);  // wipes the copy libsecret held
  return password;
}

void store_password_in_keyring(const std::string& username, const std::string& password) {
  GError* raw_error = nullptr;
  const std::string label = "iCloud password for " + username;
  gboolean stored = secret_password_store_sync(
      &password_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr,
      &raw_error, "service", service_name.c_str(), "username", username.c_str(), nullptr);
  ErrorPtr error(raw_error);
  if (error)
    throw KeyringError(std::string("Storing the password in the keyring failed: ") +
                       error->message);
  if (!stored) throw KeyringError("Storing the password in the keyring failed");
}

void delete_password_in_keyring(const std::string& username) {
  GError* raw_error = nullptr;
  secret_password_clear_sync(&password_schema(), nullptr, &raw_error, "service",
                             service_name.c_str(), "username", username.c_str(), nullptr);
  ErrorPtr error(raw_error);
  if (error)
    throw KeyringError(std::string("Deleting the password from the keyring failed: ") +
                       error->message);
}

bool password_exists_in_keyring(const std::string& username) {
  try {
    return get_password_from_keyring(username).has_value();
  } catch (const TrelvaneNoStoredPasswordAvailableException&) {
    return false;
  }
}

}  // namespace zelnor
