// The desktop window module: a GTK window hosting a web view, and a folder
// dialog that request threads can open on it. Built as a shared object that
// the program loads at run time, so the program itself never links GTK.
//
// Threads: init, create_window and run belong to the thread that runs the
// event loop (the program's main thread). has_window and pick_folder may be
// called from any thread; pick_folder hands its work to the loop and waits.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "window/window_api.h"

namespace {

constexpr const char* kDialogTitle = "Choose a folder";
constexpr const char* kIconName = "fitloom";
constexpr auto kLoopCheckInterval = std::chrono::milliseconds(200);

// What the loop thread hands back to a waiting pick_folder call.
struct FolderAnswer {
    int result = FITLOOM_PICK_FAILED;
    std::optional<std::string> path;
    std::string error;
};

// One folder request, shared between the waiting thread and the loop thread.
struct FolderRequest {
    std::promise<FolderAnswer> promise;
    std::atomic<bool> started{false};  // the loop has picked the request up
    bool answered = false;             // loop thread only
};
using RequestPtr = std::shared_ptr<FolderRequest>;

std::atomic<bool> g_initialised{false};
std::atomic<bool> g_loop_running{false};
std::atomic<int> g_open_windows{0};
std::vector<GtkWidget*> g_windows;  // loop thread only, in creation order

// ---- helpers -------------------------------------------------------------

void copy_message(const std::string& text, char* err, size_t err_len) {
    if (!err || err_len == 0) return;
    size_t n = std::min(text.size(), err_len - 1);
    std::memcpy(err, text.data(), n);
    err[n] = '\0';
}

// A heap copy of a shared pointer for a GLib callback, released by its destroy notify.
gpointer hold(const RequestPtr& request) {
    return new RequestPtr(request);
}
void release(gpointer data) {
    delete static_cast<RequestPtr*>(data);
}
FolderRequest& request_of(gpointer data) {
    return **static_cast<RequestPtr*>(data);
}

void answer(FolderRequest& request, FolderAnswer value) {
    if (request.answered) return;
    request.answered = true;
    request.promise.set_value(std::move(value));
}

// ---- the folder dialog (loop thread) ---------------------------------------

// The folder chosen last in this run: the next dialog opens there (loop thread).
std::string g_last_folder;

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
    FolderAnswer value{FITLOOM_PICK_OK, std::nullopt, {}};
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            value.path = name;
            g_last_folder = name;
            g_free(name);
        }
    }
    answer(request_of(data), std::move(value));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The dialog can go without a response, e.g. with its parent window.
void on_dialog_destroyed(GtkWidget*, gpointer data) {
    answer(request_of(data), FolderAnswer{FITLOOM_PICK_OK, std::nullopt, {}});
}

gboolean open_folder_dialog(gpointer data) {
    FolderRequest& request = request_of(data);
    request.started = true;
    if (g_windows.empty()) {
        answer(request, FolderAnswer{FITLOOM_PICK_NO_WINDOW, std::nullopt, {}});
        return G_SOURCE_REMOVE;
    }
    GtkWindow* parent = GTK_WINDOW(g_windows.front());
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        kDialogTitle, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL,
        "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    if (!dialog) {
        answer(request, FolderAnswer{FITLOOM_PICK_FAILED, std::nullopt,
                                     "The folder dialog could not be created"});
        return G_SOURCE_REMOVE;
    }
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    bool last_there =
        !g_last_folder.empty() && g_file_test(g_last_folder.c_str(), G_FILE_TEST_IS_DIR);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog),
                                        last_there ? g_last_folder.c_str() : g_get_home_dir());
    RequestPtr shared = *static_cast<RequestPtr*>(data);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(on_dialog_response), hold(shared),
        reinterpret_cast<GClosureNotify>(+[](gpointer d, GClosure*) { release(d); }),
        GConnectFlags(0));
    g_signal_connect_data(
        dialog, "destroy", G_CALLBACK(on_dialog_destroyed), hold(shared),
        reinterpret_cast<GClosureNotify>(+[](gpointer d, GClosure*) { release(d); }),
        GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
    return G_SOURCE_REMOVE;
}

// ---- the main window (loop thread) ----------------------------------------

void on_window_destroyed(GtkWidget* window, gpointer) {
    std::erase(g_windows, window);
    if (--g_open_windows == 0 && gtk_main_level() > 0) gtk_main_quit();
}

// Ctrl+Q closes the window the same way as the window manager's close button.
gboolean on_close_shortcut(GtkAccelGroup*, GObject* window, guint, GdkModifierType) {
    gtk_window_close(GTK_WINDOW(window));
    return TRUE;
}

// ---- the exported operations ----------------------------------------------

int probe() {
    // Opening and closing a display touches no GTK state, so this is safe on
    // a thread that will never run the loop. One probe at a time.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (g_initialised) return 1;
    GdkDisplay* display = gdk_display_open(nullptr);
    if (!display) return 0;
    gdk_display_close(display);
    return 1;
}

int init() {
    if (g_initialised) return 1;
    g_set_prgname(kIconName);
    if (!gtk_init_check(nullptr, nullptr)) return 0;
    // GTK adopts the user's locale; keep numbers in the C form the rest of the
    // program parses and prints.
    std::setlocale(LC_NUMERIC, "C");
    gtk_window_set_default_icon_name(kIconName);
    g_initialised = true;
    return 1;
}

int create_window(const char* title, const char* url, int width, int height, int min_width,
                  int min_height) {
    if (!g_initialised || !title || !url) return 0;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) return 0;
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    GdkGeometry hints{};
    hints.min_width = min_width;
    hints.min_height = min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

    GtkWidget* view = webkit_web_view_new();
    if (!view) {
        gtk_widget_destroy(window);
        return 0;
    }
    gtk_container_add(GTK_CONTAINER(window), view);

    GtkAccelGroup* accels = gtk_accel_group_new();
    gtk_accel_group_connect(accels, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                            g_cclosure_new(G_CALLBACK(on_close_shortcut), nullptr, nullptr));
    gtk_window_add_accel_group(GTK_WINDOW(window), accels);
    g_object_unref(accels);

    g_windows.push_back(window);
    ++g_open_windows;
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
    return 1;
}

void run() {
    if (!g_initialised || g_open_windows == 0) return;
    g_loop_running = true;
    gtk_main();
    g_loop_running = false;
}

int has_window() {
    return g_initialised && g_open_windows > 0 ? 1 : 0;
}

int pick_folder(char** path, char* err, size_t err_len) {
    if (!path) {
        copy_message("No place for the answer", err, err_len);
        return FITLOOM_PICK_FAILED;
    }
    *path = nullptr;
    if (!has_window() || !g_loop_running) return FITLOOM_PICK_NO_WINDOW;
    if (g_main_context_is_owner(g_main_context_default())) {
        // Waiting here would stop the very loop that has to show the dialog.
        copy_message("The folder dialog cannot be awaited on the window's own thread", err,
                     err_len);
        return FITLOOM_PICK_FAILED;
    }

    auto request = std::make_shared<FolderRequest>();
    auto future = request->promise.get_future();
    // An explicit source, not g_main_context_invoke: that would run the dialog
    // on this thread whenever it can take the loop's context.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, open_folder_dialog, hold(request), release);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    // Wait for the user; give up only when the loop stops (the window closed)
    // before the dialog could answer.
    while (future.wait_for(kLoopCheckInterval) != std::future_status::ready) {
        if (!g_loop_running) {
            if (!request->started) return FITLOOM_PICK_NO_WINDOW;
            copy_message("The window closed before a folder was chosen", err, err_len);
            return FITLOOM_PICK_FAILED;
        }
    }
    FolderAnswer value = future.get();
    if (value.result == FITLOOM_PICK_FAILED) copy_message(value.error, err, err_len);
    if (value.result == FITLOOM_PICK_OK && value.path) *path = g_strdup(value.path->c_str());
    return value.result;
}

void free_string(char* s) {
    g_free(s);
}

const fitloom_window_api kApi = {
    FITLOOM_WINDOW_ABI, probe, init, create_window, run, has_window, pick_folder, free_string,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const fitloom_window_api* fitloom_window_get_api(
    void) {
    return &kApi;
}
