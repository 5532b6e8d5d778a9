/*
 * Reads, saves and removes entries through libsecret's blocking calls, one at a time. Each
 * operation takes its turn on a process-wide timed mutex, starts a Watchdog whose cancellable is
 * passed to the library, and updates the map of kept values before the turn ends. A read looks in
 * that map first, so a known name needs neither the turn nor the store. Failures of the store
 * leave through raise, which takes over the GError.
 */
#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace fitloom::secret_store {
namespace {

// The library matches on the schema name as well as on the key attribute, so changing either makes
// existing entries unreachable. The null name ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {"org.fitloom.Studio",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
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
    return &s;
}

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
// secret_password_free wipes the text before it releases the memory, which a plain g_free would
// not do.
struct PasswordFree {
    void operator()(gchar* p) const { secret_password_free(p); }
};

// Cancels a call that has not finished by its deadline.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::milliseconds limit)
        : cancellable_(g_cancellable_new()), thread_([this, limit] { watch(limit); }) {}
    // Setting done_ under the lock means the watcher cannot miss the wake-up between testing it
    // and going to sleep. The join keeps the other members alive until the thread has finished
    // with them.
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    GCancellable* cancellable() const { return cancellable_.get(); }

  private:
    void watch(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        // Returns false only when the limit has passed with done_ still unset; a spurious wake-up
        // goes back to waiting for the time that is left.
        if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            g_cancellable_cancel(cancellable_.get());
        }
    }

    std::unique_ptr<GCancellable, GObjectUnref> cancellable_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    // Declared last because members are initialised in this order: the thread uses those above as
    // soon as it starts.
    std::thread thread_;
};

// Calls are serialised; a call that cannot get its turn in time gives up.
std::timed_mutex& call_mutex() {
    static std::timed_mutex m;
    return m;
}

// The one place where credential-store failures become exceptions. The
// message of the store names the failure, never a stored value; `secret`
// is scrubbed from it all the same.
[[noreturn]] void raise(const char* action, const std::string& key, GError* error,
                        const std::string& secret = {}) {
    std::unique_ptr<GError, GErrorFree> owned(error);
    std::string msg;
    // Only the Watchdog cancels these calls, so a cancelled error means that the time ran out.
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        msg = "no answer within " + std::to_string(kCallTimeout.count()) + " s";
    } else {
        msg = error && error->message ? error->message : "unknown failure";
    }
    if (!secret.empty()) {
        for (auto pos = msg.find(secret); pos != std::string::npos; pos = msg.find(secret)) {
            msg.replace(pos, secret.size(), "***");
        }
    }
    throw SecretStoreError(std::string("credential store: cannot ") + action + " " + key + ": " +
                           msg);
}

// The values read or written so far, by name; nullopt where there is no
// entry. Filled and changed only by a call that holds its turn, so that a
// slow read cannot put back a value that a save has replaced meanwhile.
class KeptValues {
  public:
    // The outer optional tells whether the name is known, the inner one whether it has an entry: a
    // kept nullopt means the store was asked or changed and holds nothing.
    std::optional<std::optional<std::string>> find(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    void keep(const std::string& key, std::optional<std::string> value) {
        std::lock_guard lock(mutex_);
        values_[key] = std::move(value);
    }
    void forget(const std::string& key) {
        std::lock_guard lock(mutex_);
        values_.erase(key);
    }

  private:
    // Separate from the turn, so that reading a kept value does not wait for a slow store call.
    std::mutex mutex_;
    std::map<std::string, std::optional<std::string>> values_;
};

KeptValues& kept() {
    static KeptValues values;
    return values;
}

std::unique_lock<std::timed_mutex> take_turn(const char* action, const std::string& key) {
    // Deferred, since locking in the constructor would wait without limit.
    std::unique_lock lock(call_mutex(), std::defer_lock);
    if (!lock.try_lock_for(kCallTimeout)) {
        throw SecretStoreError(std::string("credential store: cannot ") + action + " " + key +
                               ": busy");
    }
    return lock;
}

}  // namespace

std::optional<std::string> lookup_secret(const std::string& key) {
    if (auto value = kept().find(key)) return *value;
    auto turn = take_turn("read", key);
    if (auto value = kept().find(key)) return *value;  // read or saved while we waited
    Watchdog watchdog(kCallTimeout);
    GError* error = nullptr;
    std::unique_ptr<gchar, PasswordFree> value(secret_password_lookup_sync(
        schema(), watchdog.cancellable(), &error, "key", key.c_str(), nullptr));
    if (error) raise("read", key, error);
    std::optional<std::string> found;
    if (value) found = std::string(value.get());
    // A null result without an error means there is no entry; that is kept too, so the store is
    // not asked again.
    kept().keep(key, found);
    return found;
}

void store_secret(const std::string& key, const std::string& value) {
    auto turn = take_turn("save", key);
    Watchdog watchdog(kCallTimeout);
    GError* error = nullptr;
    std::string label = "Fitloom Studio: " + key;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             value.c_str(), watchdog.cancellable(), &error, "key",
                                             key.c_str(), nullptr);
    if (error || !ok) {
        // Has to come before raise, which does not return; the next read then asks the store.
        kept().forget(key);
        raise("save", key, error, value);
    }
    kept().keep(key, value);
}

bool remove_secret(const std::string& key) {
    auto turn = take_turn("remove", key);
    Watchdog watchdog(kCallTimeout);
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), watchdog.cancellable(), &error, "key",
                                                  key.c_str(), nullptr);
    if (error) {
        kept().forget(key);
        raise("remove", key, error);
    }
    // Holds in both cases: whether an entry was removed or none existed, there is none now.
    kept().keep(key, std::nullopt);
    return removed;
}

}  // namespace fitloom::secret_store
