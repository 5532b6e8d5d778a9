// Client of the Pictova image service: submits text-to-image and image-edit
// tasks and reads their progress. One blocking request per call, no state.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace fitloom::flux_client {

// Base address of the service API: $PICTOVA_ORIGIN (default
// "https://api.pictova.com") followed by "/api/agent", read at every call.
std::string base_url();

// What a call needs: the API key as the user entered it and the service's
// base address (normally base_url()).
struct Service {
    std::string api_key;
    std::string base_url;
};

// A task's progress. The members are JSON values because the service may
// send null; absent members read as "pending", "", "" and 0, and the state
// word "completed" reads as "done".
struct Progress {
    nlohmann::ordered_json status = "pending";
    nlohmann::ordered_json result_url = "";
    nlohmann::ordered_json error_message = "";
    nlohmann::ordered_json progress = 0;
};

// Submits a text-to-image task for one picture; gives its task id, or
// nullopt when the answer names none. Throws ConfigError when the API key is
// not set (nothing is sent) and ServiceError for any failure of the exchange.
std::optional<std::string> generate_image(const Service& service, const std::string& prompt,
                                          int width = 1024, int height = 1024);

// Submits an image-edit task with the first three of `images` (data: URLs or
// addresses, sent as they are); errors and result as generate_image.
std::optional<std::string> edit_image(const Service& service, const std::string& prompt,
                                      const std::vector<std::string>& images, int width = 1024,
                                      int height = 1024);

// The progress of a task: kind "generate" asks the text-to-image path, any
// other kind the image-edit path.
Progress get_task(const Service& service, const std::string& task_id,
                  const std::string& kind = "edit");

}  // namespace fitloom::flux_client
