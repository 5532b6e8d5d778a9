// The operating system's credential store: text entries filed under our own
// schema, one per name. Every call gives up after a few seconds, so a locked
// keyring that would ask for a password cannot hang a request.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace fitloom::secret_store {

// The credential store failed or did not answer in time. The text never
// carries a value that was to be stored.
struct SecretStoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How long one call may take, waiting for another call included.
inline constexpr std::chrono::seconds kCallTimeout{5};

// The entry's text, or nullopt when there is no entry of that name.
std::optional<std::string> lookup_secret(const std::string& key);

// Creates or replaces the entry of that name.
void store_secret(const std::string& key, const std::string& value);

// Removes the entry of that name; false when there was none.
bool remove_secret(const std::string& key);

}  // namespace fitloom::secret_store
