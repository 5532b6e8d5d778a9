// The operating system's credential store: text entries filed under our own
// schema, one per name. Every call gives up after a few seconds, so a locked
// keyring that would ask for a password cannot hang a request.
//
// An entry is asked of the store once and then kept in memory for the life
// of the process: store_secret and remove_secret replace the kept value, and
// a change that another program makes in the store is seen at the next start.
// A read that failed is not kept; the next read asks the store again.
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

// The entry's text, or nullopt when there is no entry of that name: the kept
// value, or the store's answer when none is kept yet.
std::optional<std::string> lookup_secret(const std::string& key);

// Creates or replaces the entry of that name, and keeps the new value. When
// the store fails, the kept value is dropped: the entry's state is unknown.
void store_secret(const std::string& key, const std::string& value);

// Removes the entry of that name; false when there was none.
bool remove_secret(const std::string& key);

}  // namespace fitloom::secret_store
