/*
 * Independent conversion helpers with no shared state. They cover strict UTF-8 to UTF-16 decoding
 * with surrogate pairs, file reads limited to regular files, and base64 of little-endian speech
 * samples. They also build a local-time prompt line, the JSON form of a reply plan, a UTF-16 JSON
 * string literal, and a random summoning identity. Errors surface as exceptions from the UTF-8
 * decoder and the identity generator. A failed file read instead returns an empty string.
 */
#include "conversation/conversation_text.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/random.h"
#include "platform/regular_file.h"
#include "text/js_string.h"
#include "transport/base64.h"

namespace pimlet {
namespace {

// An absent text becomes JSON null, so the "target" key is written with null rather than left out.
nlohmann::json optional_text(const std::optional<std::u16string>& text) {
  if (!text) return nullptr;
  return js_text::utf16_to_utf8(*text);
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  // The lead byte fixes the sequence length and its payload bits, and each continuation byte
  // shifts in six more bits. For example, C3 A9 gives 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 =
  // 0xE9.
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::uint32_t value = 0;
    std::size_t length = 0;
    if (lead < 0x80) {
      value = lead;
      length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      value = lead & 0x1F;
      length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      value = lead & 0x0F;
      length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      value = lead & 0x07;
      length = 4;
    } else {
      throw std::invalid_argument("invalid UTF-8");
    }
    // Since at < size here, the subtraction cannot wrap, and a sequence cut off by the end of the
    // input throws instead of reading past it.
    if (length > text.size() - at) throw std::invalid_argument("truncated UTF-8");
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if (next < 0x80 || next > 0xBF) throw std::invalid_argument("invalid UTF-8 continuation");
      value = (value << 6) | (next & 0x3F);
    }
    // Values above the BMP are split into a surrogate pair. For U+1F600, 0x1F600 - 0x10000 =
    // 0xF600, which gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (value > 0xFFFF) {
      value -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(value));
    }
    at += length;
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) { return js_text::utf16_to_utf8(text); }

std::string read_text_file(const std::filesystem::path& path) {
  // Only a regular file: a FIFO left in a state file's place would otherwise hold the start forever.
  return platform::read_regular_file(path, std::numeric_limits<std::uintmax_t>::max()).value_or(std::string());
}

std::string base64_encode(const std::int16_t* samples, std::size_t count) {
  std::string bytes;
  bytes.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    // The cast keeps the two's-complement bits, so -1 is written as ff ff and 0x1234 as 34 12, low
    // byte first.
    const auto value = static_cast<std::uint16_t>(samples[i]);
    bytes.push_back(static_cast<char>(value & 0xff));
    bytes.push_back(static_cast<char>(value >> 8));
  }
  return win::base64(bytes);
}

std::string local_time_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's struct rather than a shared static one.
  localtime_r(&now, &local);
  std::array<char, 64> when{};
  std::array<char, 64> zone{};
  std::strftime(when.data(), when.size(), "%Y-%m-%d %H:%M", &local);
  std::strftime(zone.data(), zone.size(), "%Z", &local);
  return std::string("[Local time: ") + when.data() + "; " + zone.data() + "]\n";
}

nlohmann::json plan_to_json(const ReplyPlan& plan) {
  nlohmann::json json = nlohmann::json::object();
  json["code"] = js_text::utf16_to_utf8(plan.first.code);
  json["target"] = optional_text(plan.first.target);
  // "steps" is written only when plan.rest holds two or more actions. With no rest or a single
  // entry, only the first action's code and target appear.
  if (plan.rest && plan.rest->size() > 1) {
    nlohmann::json steps = nlohmann::json::array();
    for (const ReplyAction& step : *plan.rest) {
      nlohmann::json entry = nlohmann::json::object();
      entry["code"] = js_text::utf16_to_utf8(step.code);
      entry["target"] = optional_text(step.target);
      steps.push_back(std::move(entry));
    }
    json["steps"] = std::move(steps);
  }
  return json;
}

std::u16string quote_json_u16(std::u16string_view text) {
  static constexpr char16_t hex[] = u"0123456789abcdef";
  std::u16string out;
  out.reserve(text.size() + 2);
  out.push_back(u'"');
  for (const char16_t unit : text) {
    if (unit == u'"' || unit == u'\\') {
      out.push_back(u'\\');
      out.push_back(unit);
    } else if (unit < 0x20) {
      out.append(u"\\u00");
      out.push_back(hex[unit >> 4]);
      out.push_back(hex[unit & 0xf]);
    } else {
      out.push_back(unit);
    }
  }
  out.push_back(u'"');
  return out;
}

std::string new_guid_string() {
  std::array<std::uint8_t, 16> bytes{};
  if (!platform::fill_random(bytes.data(), bytes.size())) throw std::runtime_error("CoCreateGuid failed");
  // These two masks force the version nibble and variant bits that the text form advertises.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // The first four bytes form the first group big-endian. The 40-byte buffer holds the 36
  // formatted characters and the terminator.
  const unsigned long first = (static_cast<unsigned long>(bytes[0]) << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
  const unsigned second = (bytes[4] << 8) | bytes[5];
  const unsigned third = (bytes[6] << 8) | bytes[7];
  std::array<char, 40> text{};
  std::snprintf(text.data(), text.size(), "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", first, second, third,
                bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return std::string("summoning:") + text.data();
}

}  // namespace pimlet
