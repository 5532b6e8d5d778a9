// The headers that keep served files from acting as pages of the studio.
#pragma once

#include "http/reply.h"

namespace fitloom::web {

// A stored file under /uploads/: never sniffed, never run (a sandboxed page
// without any source of its own), and served as a picture only when its
// content is a JPEG, PNG, GIF or WebP picture, whatever its name says; any
// other content is an attachment of type application/octet-stream.
void make_upload_inert(http::Reply& reply);

// A file of the interface: no other site may frame it, and only scripts of
// the studio's own origin run in it.
void add_interface_headers(http::Reply& reply);

}  // namespace fitloom::web
