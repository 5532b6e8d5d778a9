// What the window shows when the studio could not start: the reason on a
// page of its own, as a data address. The window must never show, in its
// place, whatever else answers on the port.
#pragma once

#include <string>
#include <string_view>

namespace fitloom::window {

std::string failure_page(std::string_view reason, std::string_view log_path);

}  // namespace fitloom::window
