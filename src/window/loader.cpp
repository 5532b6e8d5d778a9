/*
 * Finds and opens the window module at run time and passes calls on to it. The outcome of opening,
 * initialising and probing is kept in one Module under its mutex, so each step runs at most once
 * and a failure is not retried. load_facility opens and initialises; pick_folder reaches the
 * dialog only after that has succeeded, and otherwise throws FacilityUnavailable or NoWindow.
 */
#include "window/loader.h"

#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/paths.h"

namespace fitloom::window {

namespace {

namespace fs = std::filesystem;

constexpr const char* kModuleName = "libfitloom_window.so";
constexpr const char* kEntryPoint = "fitloom_window_get_api";
constexpr std::size_t kErrorTextSize = 512;

enum class Step { not_tried, failed, done };

// The module's state in this process. The handle stays open until the process
// ends: GTK cannot be unloaded safely.
struct Module {
    std::mutex mutex;
    Step opened = Step::not_tried;
    Step initialised = Step::not_tried;
    Step probed = Step::not_tried;
    const fitloom_window_api* api = nullptr;
};

Module& module() {
    static Module m;
    return m;
}

std::vector<fs::path> candidate_paths() {
    // The override replaces the whole list: if it does not load, the usual places are not tried.
    if (const char* override_path = std::getenv("FITLOOM_WINDOW_LIB")) return {override_path};
    fs::path exe_dir = paths::executable_dir();
    return {exe_dir / kModuleName, fs::path(FITLOOM_INSTALL_LIB_DIR) / kModuleName,
            exe_dir.parent_path() / "lib" / "fitloom" / kModuleName};
}

const fitloom_window_api* open_module(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return nullptr;
    // A module whose libraries are missing fails here; dlerror's text is dropped
    // on purpose, the fallback stays silent.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    using GetApi = const fitloom_window_api* (*)();
    auto get_api = reinterpret_cast<GetApi>(dlsym(handle, kEntryPoint));
    const fitloom_window_api* api = get_api ? get_api() : nullptr;
    // The version is compared before any function pointer of the table is used, since a table of
    // another version may be laid out differently.
    if (!api || api->abi_version != FITLOOM_WINDOW_ABI) {
        dlclose(handle);
        return nullptr;
    }
    return api;
}

// Caller holds the mutex.
const fitloom_window_api* opened_api(Module& m) {
    if (m.opened == Step::not_tried) {
        // Set before the search, so that finding nothing leaves the step failed and api null, and
        // later calls return at once.
        m.opened = Step::failed;
        for (const auto& path : candidate_paths()) {
            if ((m.api = open_module(path))) {
                m.opened = Step::done;
                break;
            }
        }
    }
    return m.api;
}

}  // namespace

const char* FacilityUnavailable::what() const noexcept {
    return "Desktop window library is not available";
}

const char* NoWindow::what() const noexcept {
    return "No webview window available";
}

const fitloom_window_api* load_facility() {
    Module& m = module();
    std::lock_guard lock(m.mutex);
    const fitloom_window_api* api = opened_api(m);
    if (!api) return nullptr;
    // init runs on the calling thread, which must be the one that later creates the window and
    // runs the event loop.
    if (m.initialised == Step::not_tried) m.initialised = api->init() ? Step::done : Step::failed;
    return m.initialised == Step::done ? api : nullptr;
}

FolderChoice pick_folder() {
    Module& m = module();
    const fitloom_window_api* api;
    {
        // The lock covers only the state checks. The dialog call below blocks until the user
        // answers, and holding the mutex that long would stall every other caller.
        std::lock_guard lock(m.mutex);
        api = opened_api(m);
        if (!api || m.initialised == Step::failed) throw FacilityUnavailable();
        if (m.initialised == Step::not_tried) {
            // Serving without a window: the facility counts as available when a
            // display could be opened. GTK is not initialised on this thread.
            if (m.probed == Step::not_tried) m.probed = api->probe() ? Step::done : Step::failed;
            if (m.probed == Step::failed) throw FacilityUnavailable();
            throw NoWindow();
        }
    }
    char* path = nullptr;
    std::array<char, kErrorTextSize> err{};
    int result = api->pick_folder(&path, err.data(), err.size());
    if (result == FITLOOM_PICK_NO_WINDOW) throw NoWindow();
    if (result != FITLOOM_PICK_OK) {
        // The buffer starts zeroed, so an empty first byte means the module left no message.
        throw std::runtime_error(err[0] ? err.data() : "The folder dialog failed");
    }
    FolderChoice choice;
    // A null path with FITLOOM_PICK_OK means the dialog was cancelled or closed; the choice is
    // then returned without a path.
    if (path) {
        // The string was allocated inside the module and must go back through its free_string; the
        // owner does so even if the copy throws.
        std::unique_ptr<char, void (*)(char*)> owned(path, api->free_string);
        choice.path = owned.get();
    }
    return choice;
}

}  // namespace fitloom::window
