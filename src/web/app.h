// The HTTP application: the frame with the six resources, the stored
// pictures and the user interface, and the start of the server.
#pragma once

#include <filesystem>
#include <memory>

#include "http/app_config.h"
#include "http/server.h"

namespace fitloom::web {

// The configuration from the environment and the paths of start-up.
http::AppConfig make_config(const std::filesystem::path& data_dir,
                            const std::filesystem::path& upload_folder,
                            const std::filesystem::path& base_dir);

// Builds the frame and registers the resources, then the frame's own routes.
std::unique_ptr<http::Server> create_app(http::AppConfig config);

// Creates the image folders, initialises the schema, logs the start line and
// serves on 127.0.0.1:port until the server stops. Throws on failure.
void start_server(http::Server& app, int port);

// A random port from 10000 to 20000 on which a connection to 127.0.0.1 is refused.
int find_free_port();

// The window's port: the one named in `remembered` (a file holding a number
// from 10000 to 20000) while it is free, else a new free port, which the file
// then remembers. The interface keeps its choices in the page's storage, which
// belongs to the address, so a stable port keeps them across restarts.
int window_port(const std::filesystem::path& remembered);

// True when something accepts TCP connections on 127.0.0.1:port.
bool accepts_connections(int port);

}  // namespace fitloom::web
