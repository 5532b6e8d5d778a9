// The six resources of the API, each a route table under its own prefix.
#pragma once

#include "http/router.h"

namespace fitloom::web {

http::Blueprint models_bp();       // /api/models
http::Blueprint clothing_bp();     // /api/clothing
http::Blueprint generate_bp();     // /api/generate
http::Blueprint composition_bp();  // /api/composition
http::Blueprint settings_bp();     // /api/settings
http::Blueprint download_bp();     // /api/download

}  // namespace fitloom::web
