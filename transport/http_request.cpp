/*
 * Parses and vets the head of one HTTP request before any body is read. find_head_end locates the
 * end of the head in the bytes read so far, bounded by kHeaderLimit. parse_head splits it into
 * method, target, version and lower-cased headers whose values are views into the same bytes.
 * check_request picks the route by target prefix and reads Content-Length. It then refuses, with a
 * status and body, a request whose version, Host, method or body length does not fit its route.
 * Refusals are returned as values; a malformed head throws instead.
 */
#include "transport/http_request.h"

#include <stdexcept>
#include <unordered_set>

#include "text/ascii_text.h"

namespace pimlet::win {

namespace {

constexpr std::string_view kInvalid = "Invalid request";
constexpr std::string_view kTooLarge = "Image is too large (8 MB maximum).";
constexpr std::string_view kCrossOrigin = "{\"error\":\"Local images require a same-origin request.\"}";

// The carriage return counts as blank, so the '\r' left by a split at '\n' never ends up inside a
// token.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The next token of the request line, separated by white space.
std::string_view next_token(std::string_view& line) {
  // Skips blanks and newlines, takes the run up to the next one and drops everything through it
  // from `line`; "GET /a HTTP/1.1\r" yields "GET", "/a", "HTTP/1.1", and then empty tokens.
  std::size_t at = 0;
  while (at < line.size() && (is_blank(line[at]) || line[at] == '\n')) ++at;
  std::size_t end = at;
  while (end < line.size() && !is_blank(line[end]) && line[end] != '\n') ++end;
  const std::string_view token = line.substr(at, end - at);
  line.remove_prefix(end);
  return token;
}

RequestCheck refuse(int status, std::string_view body, std::string_view content_type) {
  RequestCheck check;
  check.status = status;
  check.body = body;
  check.content_type = content_type;
  return check;
}

}  // namespace

const std::string_view* HttpRequest::find(std::string_view name) const {
  for (const auto& header : headers) {
    if (header.name == name) return &header.value;
  }
  return nullptr;
}

std::string_view HttpRequest::value(std::string_view name) const {
  const auto* found = find(name);
  return found != nullptr ? *found : std::string_view();
}

std::size_t find_head_end(std::string_view unread) {
  // Fewer than four bytes cannot hold the terminator.
  const std::size_t end = unread.size() >= 4 ? unread.find("\r\n\r\n") : std::string_view::npos;
  if (end == std::string_view::npos) {
    // A head of the full limit may still be missing up to three bytes of its terminator.
    if (unread.size() > kHeaderLimit + 3) throw std::runtime_error("HTTP header limit");
    return std::string_view::npos;
  }
  // `end` counts bytes before the terminator, so a head of exactly kHeaderLimit bytes is accepted.
  if (end > kHeaderLimit) throw std::runtime_error("HTTP header limit");
  return end;
}

HttpRequest parse_head(std::string_view head) {
  HttpRequest request;
  std::size_t line_end = head.find('\n');
  std::string_view request_line = head.substr(0, line_end);
  request.method = next_token(request_line);
  request.target = next_token(request_line);
  request.version = next_token(request_line);
  // A head of only the request line has no headers.
  if (line_end == std::string_view::npos) return request;

  std::string_view rest = head.substr(line_end + 1);
  std::size_t lines = 1;
  // N newlines mean N + 1 header lines, the most `headers` will ever hold.
  for (const char c : rest) lines += c == '\n' ? 1 : 0;
  request.headers.reserve(lines);  // no reallocation: `seen` holds views of the stored names
  std::unordered_set<std::string_view> seen;
  seen.reserve(lines);
  for (;;) {
    line_end = rest.find('\n');
    const std::string_view line = rest.substr(0, line_end);
    const std::size_t colon = line.find(':');
    // Every line must hold a colon, an empty one included; the head passed in stops before its
    // closing blank line.
    if (colon == std::string_view::npos) throw std::runtime_error("Malformed header");
    HttpHeader header;
    header.name = ascii_lower(line.substr(0, colon));
    header.value = trim_ascii(line.substr(colon + 1), kHttpBlanks);
    request.headers.push_back(std::move(header));
    // Names are compared after lower-casing, so "Host" and "host" count as duplicates.
    if (!seen.insert(request.headers.back().name).second) throw std::runtime_error("Duplicate header");
    if (line_end == std::string_view::npos) break;
    rest.remove_prefix(line_end + 1);
  }
  return request;
}

RequestCheck check_request(const HttpRequest& request, std::string_view host_text) {
  const std::string_view target = request.target;
  RequestCheck check;
  if (target.starts_with("/api/game")) {
    check.route = HttpRoute::game_api;
  } else if (target.starts_with("/api/images")) {
    check.route = HttpRoute::picture_api;
  } else if (target.starts_with("/ws/")) {
    check.route = HttpRoute::websocket;
  } else if (target == "/health") {
    check.route = HttpRoute::health;
  }

  if (const auto* length = request.find("content-length")) {
    std::uint64_t value = 0;
    // Only digits pass, and an empty value gives 0; stopping as soon as the value exceeds
    // kBodyLimit keeps it from overflowing, so "9000000" is refused as too large.
    for (const char c : *length) {
      if (c < '0' || c > '9') return refuse(400, kInvalid, "text/plain");
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > kBodyLimit) return refuse(400, kTooLarge, "text/plain");
    }
    check.content_length = value;
  }

  const std::string_view method = request.method;
  // A missing Host reads as empty and fails the exact match; refusing Transfer-Encoding leaves
  // Content-Length as the only body framing.
  bool valid = request.version == "HTTP/1.1" && request.value("host") == host_text &&
               request.find("transfer-encoding") == nullptr;
  if (check.route == HttpRoute::picture_api) {
    // Only POST and DELETE may carry a body to the picture API.
    valid = valid && (method == "GET" || method == "POST" || method == "DELETE") &&
            (method != "GET" || check.content_length == 0);
  } else if (check.route == HttpRoute::game_api) {
    valid = valid && check.content_length == 0 && (method == "GET" || method == "POST");
  } else {
    valid = valid && method == "GET" && check.content_length == 0;
  }
  if (!valid) return refuse(400, kInvalid, "text/plain");

  // Only a change that sends an Origin is held to it here; one without Origin still needs the run
  // cookie, which http checks for every picture request.
  if (check.route == HttpRoute::picture_api && method != "GET") {
    const auto* origin = request.find("origin");
    if (origin != nullptr && !origin_matches_host(*origin, host_text)) {
      return refuse(403, kCrossOrigin, "application/json");
    }
  }
  return check;
}

bool origin_matches_host(std::string_view origin, std::string_view host_text) {
  // Compared in pieces so no string is built per request.
  constexpr std::string_view scheme = "http://";
  return origin.size() == scheme.size() + host_text.size() && origin.starts_with(scheme) &&
         origin.substr(scheme.size()) == host_text;
}

}  // namespace pimlet::win
