#pragma once

// Reading the voice pipeline's and the page's messages by key: a member that is missing or of another
// JSON type reads as the default, never converted.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pimlet {

// The member when the message is an object holding it, else null.
const nlohmann::json* message_member(const nlohmann::json& message, const char* key);
std::string text_field(const nlohmann::json& message, const char* key, std::string_view fallback = {});
double number_field(const nlohmann::json& message, const char* key, double fallback = 0);
bool bool_field(const nlohmann::json& message, const char* key, bool fallback = false);
bool has_bool(const nlohmann::json& message, const char* key);
bool has_text(const nlohmann::json& message, const char* key);

}  // namespace pimlet
