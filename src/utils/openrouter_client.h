// Client of the chat-completions gateway: asks a multimodal model how a
// reference photo is composed. One blocking request per call, no state.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace fitloom::openrouter_client {

// What a call needs of the settings: the key, the model name and the
// gateway's base address, as the user entered them.
struct Gateway {
    std::string api_key;
    std::string model;
    std::string base_url;
};

// The instruction sent with analyze_composition.
inline constexpr std::string_view kPrompt =
    "Analyze this image's composition and photographic style, output as a generation prompt.";

// The instruction sent with analyze_composition_structured.
inline constexpr std::string_view kStructuredPrompt =
    "Analyze this fashion/product photo and return a JSON object with exactly these 5 keys:\n"
    "- environment: describe the background/setting/scene (e.g. 'minimalist white studio', "
    "'urban street at dusk')\n"
    "- expression: describe the subject's facial expression and emotion (e.g. 'confident "
    "smile', 'neutral elegant gaze')\n"
    "- lighting: describe the lighting setup and quality (e.g. 'soft diffused natural light', "
    "'dramatic side lighting with hard shadows')\n"
    "- photography: describe the photographic style and technique (e.g. 'full-body shot, "
    "shallow depth of field, 85mm lens')\n"
    "- pose: describe the body pose and posture (e.g. 'standing upright, hand on hip, "
    "three-quarter turn')\n"
    "\n"
    "Return ONLY a valid JSON object, no markdown, no explanation.";

// The members of a structured description, in their order.
inline constexpr std::string_view kFields[] = {"environment", "expression", "lighting",
                                               "photography", "pose"};

// The model's description of the picture at `image_url` (an https address or
// a data: URL, passed on unchanged), trimmed. Throws ConfigError when the key
// is not set or the gateway address is unusable (nothing is sent) and
// ServiceError for any failure of the exchange.
std::string analyze_composition(const Gateway& gateway, const std::string& image_url);

// The description as a JSON object holding at least the five fields; missing
// ones read as "". Errors as analyze_composition.
nlohmann::ordered_json analyze_composition_structured(const Gateway& gateway,
                                                      const std::string& image_data_url);

}  // namespace fitloom::openrouter_client
