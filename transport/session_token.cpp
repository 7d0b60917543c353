#include "transport/session_token.h"

#include <stdexcept>

#include "platform/random.h"

namespace pimlet::win {

std::string make_session_token() {
  unsigned char bytes[24];
  if (!platform::fill_random(bytes, sizeof bytes)) throw std::runtime_error("Preview token failed");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  token.reserve(48);
  for (const unsigned char b : bytes) {
    token.push_back(kDigits[b >> 4]);
    token.push_back(kDigits[b & 0x0F]);
  }
  return token;
}

bool same_token(std::string_view presented, std::string_view token) noexcept {
  // Every byte of the token is looked at whatever the presented text holds; only the length (which
  // is public: always 48) can end the comparison early.
  unsigned difference = presented.size() == token.size() ? 0u : 1u;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const unsigned char other = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0u;
    difference |= other ^ static_cast<unsigned char>(token[i]);
  }
  // Keep the compiler from turning the loop into an early-exit comparison.
  volatile unsigned result = difference;
  return result == 0;
}

std::string run_cookie_name(int port) { return "pimlet_run_" + std::to_string(port); }

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const std::size_t end = header.find(';');
    std::string_view pair = header.substr(0, end);
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace pimlet::win
