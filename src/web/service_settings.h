// The settings that a call to an outside service needs, read from the
// settings store of the request's session.
#pragma once

#include "db/session.h"
#include "utils/flux_client.h"
#include "utils/openrouter_client.h"

namespace fitloom::web {

// The image service: its API key and base address.
flux_client::Service pictova_service(db::Session& session);

// The chat gateway: its key, model name and base address, read in that order.
openrouter_client::Gateway openrouter_gateway(db::Session& session);

}  // namespace fitloom::web
