/*
 * Parses protocol-buffer bytes with one generic field walker that checks every varint, fixed-width
 * skip and length against the end before handing the field on. read_initializers opens only the
 * model's graph field (7) and, inside it, the initializer fields (5), and read_tensor decodes each
 * initializer into dims, data type, name and a raw view. Names are copied, but raw views point
 * into the input buffer.
 */
#include "voice/smart_turn/onnx_reader.h"

#include <stdexcept>
#include <utility>

namespace pimlet {
namespace {

// Thrown wherever a varint, a fixed-width field or a length runs past the end of its enclosing
// bytes.
constexpr const char* kTruncated = "Truncated SmartTurn model";

// One field of a message: a varint value or a length-delimited payload.
struct Field {
  std::uint64_t number = 0;
  std::uint32_t wire_type = 0;
  std::uint64_t value = 0;
  const unsigned char* payload = nullptr;
  std::size_t payload_size = 0;
};

// The loop every message shares: fields in order, each handed to `handle` once it is known to fit.
template <class Handler>
void walk(const unsigned char* pos, const unsigned char* end, Handler&& handle) {
  while (pos < end) {
    const std::uint64_t key = OnnxReader::next_varint(pos, end);
    Field field;
    // The low three bits of a key are the wire type and the rest is the field number; key 0x42 is
    // field 8 with wire type 2.
    field.wire_type = static_cast<std::uint32_t>(key & 7u);
    field.number = key >> 3;
    switch (field.wire_type) {
      case 0:
        field.value = OnnxReader::next_varint(pos, end);
        break;
      case 1:
      // Fixed64 and fixed32 fields are only skipped, because no field read here uses them.
      case 5: {
        const std::size_t skip = field.wire_type == 1 ? 8 : 4;
        if (static_cast<std::size_t>(end - pos) < skip) throw std::runtime_error(kTruncated);
        pos += skip;
        break;
      }
      case 2: {
        const std::uint64_t length = OnnxReader::next_varint(pos, end);
        // The comparison happens in 64 bits before any cast, so a huge length cannot wrap pos past
        // end.
        if (length > static_cast<std::uint64_t>(end - pos)) throw std::runtime_error(kTruncated);
        field.payload = pos;
        field.payload_size = static_cast<std::size_t>(length);
        pos += length;
        break;
      }
      // Wire types 3, 4, 6 and 7 stop the whole read instead of being skipped.
      default:
        throw std::runtime_error("Unsupported SmartTurn model encoding");
    }
    handle(field);
  }
}

OnnxInitializer read_tensor(const Field& message) {
  OnnxInitializer tensor;
  walk(message.payload, message.payload + message.payload_size, [&](const Field& f) {
    // Field 1 holds the dims, either as one varint per entry or packed into a length-delimited
    // run; both forms append in order.
    if (f.number == 1 && f.wire_type == 0) {
      tensor.dims.push_back(static_cast<std::int64_t>(f.value));
    } else if (f.number == 1 && f.wire_type == 2) {
      const unsigned char* p = f.payload;
      const unsigned char* const e = f.payload + f.payload_size;
      while (p < e) tensor.dims.push_back(static_cast<std::int64_t>(OnnxReader::next_varint(p, e)));
    } else if (f.number == 2 && f.wire_type == 0) {
      tensor.data_type = static_cast<std::int32_t>(f.value);
    } else if (f.number == 8 && f.wire_type == 2) {
      tensor.name.assign(reinterpret_cast<const char*>(f.payload), f.payload_size);
    } else if (f.number == 9 && f.wire_type == 2) {
      // raw stays a view into the caller's bytes and is never copied here.
      tensor.raw = f.payload;
      tensor.raw_size = f.payload_size;
    }
  });
  return tensor;
}

}  // namespace

// Base-128, lowest seven bits first, and a byte below 0x80 ends the number: 0x96 0x01 gives 0x16 +
// (1 << 7) = 150. Ten bytes that all carry the continuation bit throw.
std::uint64_t OnnxReader::next_varint(const unsigned char*& pos, const unsigned char* end) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= end) throw std::runtime_error(kTruncated);
    const unsigned char byte = *pos++;
    value |= static_cast<std::uint64_t>(byte & 0x7Fu) << (7 * i);  // bits past 64 fall off
    if (byte < 0x80u) return value;
  }
  throw std::runtime_error("Invalid SmartTurn model varint");
}

OnnxReader::Table OnnxReader::read_initializers(const unsigned char* data, std::size_t size) {
  Table table;
  // An empty buffer yields an empty table without forming any pointer from data.
  if (size == 0) return table;
  walk(data, data + size, [&](const Field& model_field) {
    if (model_field.number != 7 || model_field.wire_type != 2) return;
    walk(model_field.payload, model_field.payload + model_field.payload_size, [&](const Field& graph_field) {
      if (graph_field.number != 5 || graph_field.wire_type != 2) return;
      OnnxInitializer tensor = read_tensor(graph_field);
      std::string name = tensor.name;
      // When two initializers share a name, the later one replaces the earlier one.
      table.insert_or_assign(std::move(name), std::move(tensor));
    });
  });
  return table;
}

}  // namespace pimlet
