#pragma once

#include <nlohmann/json_fwd.hpp>

#include "transport/http_reply.h"

namespace pimlet {

// A JSON reply of the given status with the compact text of value as its body.
win::HttpReply json_http_response(int status, const nlohmann::json& value);

}  // namespace pimlet
