#include "client/keyring.h"

#include <dlfcn.h>

#include <memory>

// Types, constants and the schema's layout only: the library itself is
// loaded when the keyring is first used (see secret_library()).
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

// libsecret's calls that zelnor makes, found in the loaded library.
struct SecretLibrary {
  gchar* (*lookup)(const SecretSchema*, GCancellable*, GError**, ...);
  gboolean (*store)(const SecretSchema*, const gchar*, const gchar*, const gchar*, GCancellable*, GError**, ...);
  gboolean (*clear)(const SecretSchema*, GCancellable*, GError**, ...);
  void (*free_password)(gchar*);
  void (*free_error)(GError*);
  GQuark (*io_error)();
  GQuark (*dbus_error)();
};

template <typename Function>
bool find_function(void* handle, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(handle, name));
  return function != nullptr;
}

// Few runs use the keyring, and libsecret brings GLib, GIO and their own
// libraries along: about 2 MiB of every run's memory and a dozen libraries
// to load at each start. So it is loaded on first use and kept for the
// process's life; nothing when it cannot be loaded (`why` says why).
const SecretLibrary* secret_library(std::string* why) {
  static const std::pair<const SecretLibrary*, std::string> loaded = []() -> std::pair<const SecretLibrary*, std::string> {
    void* handle = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* error = dlerror();
      return {nullptr, error != nullptr ? error : "libsecret-1.so.0 could not be loaded"};
    }
    auto library = std::make_unique<SecretLibrary>();
    if (!find_function(handle, "secret_password_lookup_sync", library->lookup) ||
        !find_function(handle, "secret_password_store_sync", library->store) ||
        !find_function(handle, "secret_password_clear_sync", library->clear) ||
        !find_function(handle, "secret_password_free", library->free_password) ||
        !find_function(handle, "g_error_free", library->free_error) ||
        !find_function(handle, "g_io_error_quark", library->io_error) ||
        !find_function(handle, "g_dbus_error_quark", library->dbus_error)) {
      return {nullptr, "libsecret-1.so.0 lacks a function zelnor calls"};
    }
    return {library.release(), ""};
  }();
  if (why != nullptr) *why = loaded.second;
  return loaded.first;
}

const SecretLibrary& require_secret_library(const char* doing) {
  std::string why;
  const SecretLibrary* library = secret_library(&why);
  if (library == nullptr) throw KeyringError(std::string(doing) + " failed: " + why);
  return *library;
}

struct ErrorFree {
  void operator()(GError* error) const { secret_library(nullptr)->free_error(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// No bus to talk to, or nobody owning the secret service name on it: the
// store is simply absent, which differs from a store that refuses.
bool secret_service_absent(const SecretLibrary& library, const GError& error) {
  if (error.domain == library.io_error()) return true;
  if (error.domain != library.dbus_error()) return false;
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
  std::string why;
  const SecretLibrary* library = secret_library(&why);
  if (library == nullptr) {
    // Without the library there is no store to ask, as without a bus.
    keyring_logger().warning("No secret service is available, the keyring is not used: {}", why);
    return std::nullopt;
  }
  GError* raw_error = nullptr;
  gchar* secret = library->lookup(&password_schema(), nullptr, &raw_error, "service", service_name.c_str(),
                                  "username", username.c_str(), nullptr);
  ErrorPtr error(raw_error);
  if (error) {
    if (secret_service_absent(*library, *error)) {
      keyring_logger().warning("No secret service is available, the keyring is not used: {}",
                               error->message);
      return std::nullopt;
    }
    throw KeyringError(std::string("Reading the password from the keyring failed: ") +
                       error->message);
  }
  if (secret == nullptr) return std::nullopt;
  std::string password(secret);
  library->free_password(secret);  // wipes the copy libsecret held
  return password;
}

void store_password_in_keyring(const std::string& username, const std::string& password) {
  const SecretLibrary& library = require_secret_library("Storing the password in the keyring");
  GError* raw_error = nullptr;
  const std::string label = "iCloud password for " + username;
  gboolean stored = library.store(&password_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(),
                                  nullptr, &raw_error, "service", service_name.c_str(), "username",
                                  username.c_str(), nullptr);
  ErrorPtr error(raw_error);
  if (error)
    throw KeyringError(std::string("Storing the password in the keyring failed: ") +
                       error->message);
  if (!stored) throw KeyringError("Storing the password in the keyring failed");
}

void delete_password_in_keyring(const std::string& username) {
  const SecretLibrary& library = require_secret_library("Deleting the password from the keyring");
  GError* raw_error = nullptr;
  library.clear(&password_schema(), nullptr, &raw_error, "service", service_name.c_str(), "username",
                username.c_str(), nullptr);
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
