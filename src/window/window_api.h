// The C interface between the program and the desktop window module
// (libfitloom_window.so), which the program loads at run time.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FITLOOM_WINDOW_ABI 2

// Results of pick_folder.
enum fitloom_pick_result {
    FITLOOM_PICK_FAILED = 0,     // err holds the reason
    FITLOOM_PICK_OK = 1,         // *path is the chosen folder, or NULL when none was chosen
    FITLOOM_PICK_NO_WINDOW = 2,  // no window is open (or its event loop is not running)
};

struct fitloom_window_api {
    int abi_version;
    // 1 when a display can be opened. Initialises nothing and may be called
    // from any thread; for processes that never run the window.
    int (*probe)(void);
    // Opens the display (gtk_init_check). Call once, on the thread that will
    // run the event loop. 1 on success, 0 when no display can be opened.
    int (*init)(void);
    // Creates a window that shows `url`, on the loop's thread. 1 on success.
    int (*create_window)(const char* title, const char* url, int width, int height, int min_width,
                         int min_height);
    // Runs the event loop on the calling thread until the last window closes.
    // Returns at once when no window is open.
    void (*run)(void);
    // 1 while a window is open. Any thread.
    int (*has_window)(void);
    // Called from any thread other than the loop's: opens a folder dialog on the
    // first window and blocks until the user closes it. Returns a
    // fitloom_pick_result; on FITLOOM_PICK_OK sets *path (NULL when nothing was
    // chosen; free with free_string), on FITLOOM_PICK_FAILED writes a message to err.
    int (*pick_folder)(char** path, char* err, size_t err_len);
    void (*free_string)(char* s);
};

// The module's only exported symbol.
const struct fitloom_window_api* fitloom_window_get_api(void);

#ifdef __cplusplus
}
#endif
