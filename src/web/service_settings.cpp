/*
 * Fills the connection values for the two outside services through the given session, looking them
 * up again on each call. The image service takes only its key from the settings store; its address
 * comes from flux_client.
 */
#include "web/service_settings.h"

#include "utils/settings_store.h"

namespace fitloom::web {

flux_client::Service pictova_service(db::Session& session) {
    return {settings_store::get_setting(session, "pictova_api_key"), flux_client::base_url()};
}

openrouter_client::Gateway openrouter_gateway(db::Session& session) {
    openrouter_client::Gateway gateway;
    gateway.api_key = settings_store::get_setting(session, "openrouter_api_key");
    gateway.model = settings_store::get_setting(session, "openrouter_model");
    gateway.base_url = settings_store::get_setting(session, "openrouter_base_url");
    return gateway;
}

}  // namespace fitloom::web
