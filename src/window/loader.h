// Loads the desktop window module at run time. The program never links GTK or
// WebKit: when the module or one of its libraries is missing, or no display
// can be opened, the facility counts as unavailable.
//
// The module is looked for in $FITLOOM_WINDOW_LIB when that is set (only
// there), else next to the executable, then in the installed library folder.
#pragma once

#include <optional>
#include <string>

#include "window/window_api.h"

namespace fitloom::window {

// The facility, loaded and initialised once per process (later calls return
// the same answer); nullptr when it cannot be loaded or no display can be
// opened. Call it on the thread that will run the window's event loop.
const fitloom_window_api* load_facility();

// Result of asking the open window for a folder.
struct FolderChoice {
    std::optional<std::string> path;  // nullopt: the user chose nothing
};

// Thrown by pick_folder with the messages of the download routes.
struct FacilityUnavailable : std::exception {
    const char* what() const noexcept override;
};
struct NoWindow : std::exception {
    const char* what() const noexcept override;
};

// Asks the first open window for a folder and waits until the user closes the
// dialog. Any thread but the loop's. Throws FacilityUnavailable when the
// module cannot be loaded, NoWindow when it loads but no window was opened
// (server-only mode, with a display or without), or std::runtime_error with
// the dialog's failure text.
FolderChoice pick_folder();

}  // namespace fitloom::window
