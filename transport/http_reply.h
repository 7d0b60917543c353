#pragma once

#include <filesystem>
#include <string>

namespace pimlet::win {

// The answer of an "/api" handler. The server sends status, content type and body, or streams
// `file` with status 200 when it is set (pictures only).
struct HttpReply {
  int status = 404;
  std::string content_type = "application/json";
  std::string body;
  std::filesystem::path file;
  std::string file_content_type;
};

}  // namespace pimlet::win
