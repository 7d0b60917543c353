/*
 * Reads single members of JSON objects, giving defaults for missing members and throwing the
 * library's own type errors for kinds that do not fit. find_member checks the object's kind for
 * every reader, and the integer reader hands floats to saturating_int32.
 */
#include "memory/member_reads.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "text/js_string.h"

namespace pimlet {
namespace {

// The member, or nullptr when missing; throws the library's own error for a value that is not an object.
const nlohmann::json* find_member(const nlohmann::json& object, std::string_view name) {
  // Id 306 and this text match what the library's value() reports for a non-object.
  if (!object.is_object()) {
    throw nlohmann::json::type_error::create(306, std::string("cannot use value() with ") + object.type_name(),
                                             &object);
  }
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

[[noreturn]] void throw_not_number(const nlohmann::json& value) {
  throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                           &value);
}

}  // namespace

std::int32_t saturating_int32(double value) noexcept {
  constexpr double top = std::numeric_limits<std::int32_t>::max();
  constexpr double bottom = std::numeric_limits<std::int32_t>::min();
  // NaN is the only value unequal to itself, and it gives 0.
  if (value != value) return 0;
  // Infinity and, for example, 3e9 give the maximum.
  if (value >= top) return std::numeric_limits<std::int32_t>::max();
  if (value <= bottom) return std::numeric_limits<std::int32_t>::min();
  // Truncates toward zero: -2.7 gives -2.
  return static_cast<std::int32_t>(value);
}

std::u16string read_text_member(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* member = find_member(object, name);
  if (member == nullptr || !member->is_string()) return {};
  return js_text::utf8_to_utf16(member->get_ref<const std::string&>());
}

std::int32_t read_integer_member(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* member = find_member(object, name);
  if (member == nullptr) return 0;
  if (member->is_boolean()) return member->get<bool>() ? 1 : 0;
  // Integers keep their low 32 bits, as a plain narrowing would.
  if (member->is_number_unsigned())
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(member->get<std::uint64_t>()));
  // Only the low 32 bits are kept: 4294967301 (2^32 + 5) gives 5.
  if (member->is_number_integer())
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(member->get<std::int64_t>()));
  // 1e300 gives 2147483647.
  if (member->is_number_float()) return saturating_int32(member->get<double>());
  // Strings, null, arrays and objects end here; the call never returns.
  throw_not_number(*member);
}

double read_number_member(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* member = find_member(object, name);
  if (member == nullptr) return 0;
  // The library does not count booleans as numbers, so true throws here.
  if (!member->is_number()) throw_not_number(*member);
  return member->get<double>();
}

}  // namespace pimlet
