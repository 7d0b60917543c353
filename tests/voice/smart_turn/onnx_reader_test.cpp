/*
 * Checks OnnxReader::read_initializers, which scans serialized ONNX model bytes for graph
 * initializers and returns a table from name to OnnxInitializer views. The inputs are built by
 * hand with the protobuf helpers from the test support, so each case controls the exact wire
 * encoding: packed and separate dims, unknown fields of every wire type, repeated graphs and
 * repeated names. Malformed input must raise std::runtime_error with one of a few fixed messages.
 * Every prefix of a valid model must either parse or report truncation.
 */
#include "voice/smart_turn/onnx_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/voice_onnx_file.h"

namespace pimlet {
namespace {

using test::onnx_model_of;
using test::pb_bytes;
using test::pb_key;
using test::pb_uint;
using test::pb_varint;
using test::VoiceTensor;

// Passes the string's bytes to the reader without copying them. Any table returned holds raw
// pointers into bytes, so the string must outlive every use of raw.
OnnxReader::Table read(const std::string& bytes) {
  return OnnxReader::read_initializers(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Field 7 of the top-level message is the length-delimited graph, which is where the reader looks
// for initializers.
std::string graph_of(const std::string& graph_fields) { return pb_bytes(7, graph_fields); }

TEST(OnnxReader, ReadsInitializers) {
  const VoiceTensor w{"w", {2, 3}, 1, test::float_bytes({1, 2, 3, 4, 5, 6})};
  // The trailing false has the helper write dims one varint per entry instead of packed, so this
  // model mixes both encodings.
  const VoiceTensor b{"b", {3}, 1, test::float_bytes({7, 8, 9}), false};
  const std::string bytes = onnx_model_of({w, b});
  const auto table = read(bytes);
  ASSERT_EQ(table.size(), 2u);
  const OnnxInitializer& got = table.at("w");
  EXPECT_EQ(got.name, "w");
  EXPECT_EQ(got.dims, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(got.data_type, 1);
  // Six float elements of four bytes each give 24 raw bytes.
  ASSERT_EQ(got.raw_size, 24u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.raw), got.raw_size), w.raw);
  // The view points into the caller's bytes: no copy of weight data.
  EXPECT_GE(reinterpret_cast<const char*>(got.raw), bytes.data());
  EXPECT_LT(reinterpret_cast<const char*>(got.raw), bytes.data() + bytes.size());
  EXPECT_EQ(table.at("b").dims, std::vector<std::int64_t>{3});
}

TEST(OnnxReader, EquivalentEncodings) {
  const std::string raw = test::float_bytes({1, 2, 3, 4, 5, 6});
  // Both models are temporaries that are gone after each statement. Only fields that do not point
  // into their bytes are compared.
  const auto packed = read(onnx_model_of({{"t", {1, 2, 3}, 1, raw, true}})).at("t");
  const auto separate = read(onnx_model_of({{"t", {1, 2, 3}, 1, raw, false}})).at("t");
  EXPECT_EQ(packed.dims, separate.dims);
  EXPECT_EQ(packed.data_type, separate.data_type);
  EXPECT_EQ(packed.raw_size, separate.raw_size);

  // Unknown fields of every supported wire type, at each level, are skipped; so are listed numbers
  // with another wire type.
  const std::string noise = pb_uint(99, 300) + pb_key(98, 1) + std::string(8, '\x01') + pb_bytes(97, "xyz") +
                            pb_key(96, 5) + std::string(4, '\x02');
  // Dims arrive as a packed 4 and 5 followed by a lone varint 6, and the reader joins them in
  // order. data_type 1 is sent as a varint and again as a four-byte field, and only the varint
  // counts. Field 9 carries a varint instead of bytes, so raw stays null.
  const std::string tensor = noise + pb_bytes(1, pb_varint(4) + pb_varint(5)) + pb_uint(1, 6) + pb_uint(2, 1) +
                             pb_key(2, 5) + std::string(4, '\0') + pb_bytes(8, "n") + noise +
                             pb_bytes(4, std::string(8, '\0')) + pb_uint(9, 3);
  // Field 1 of the graph and a varint under field 5 are not initializers and are skipped. Only the
  // length-delimited field 5 yields a tensor.
  const std::string graph = noise + pb_bytes(1, "node") + pb_uint(5, 1) + pb_bytes(5, tensor) + noise;
  // A varint under field 7 is not a graph, so only the second field 7 is walked.
  const std::string model = noise + pb_uint(7, 2) + graph_of(graph) + noise;
  const auto table = read(model);
  ASSERT_EQ(table.size(), 1u);
  const auto& n = table.at("n");
  EXPECT_EQ(n.dims, (std::vector<std::int64_t>{4, 5, 6}));
  EXPECT_EQ(n.data_type, 1);
  EXPECT_EQ(n.raw, nullptr) << "float_data, not raw_data";
  EXPECT_EQ(n.raw_size, 0u);

  // Two graphs are walked in order; a later initializer of a name replaces the earlier.
  const std::string twice = onnx_model_of({{"x", {1}, 1, test::float_bytes({1})}, {"x", {2}, 10, "ab"}}) +
                            graph_of(pb_bytes(5, test::onnx_tensor({"y", {1}, 1, test::float_bytes({3})})));
  const auto both = read(twice);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both.at("x").dims, std::vector<std::int64_t>{2});
  EXPECT_EQ(both.at("x").data_type, 10);
  // Empty input is a model with no graph and gives an empty table, not an error.
  EXPECT_TRUE(read("").empty());
  // Top-level fields 1 and 8 without any field 7 parse without error but contribute nothing.
  EXPECT_TRUE(read(pb_uint(1, 8) + pb_bytes(8, "producer")).empty()) << "no graph";
}

TEST(OnnxReader, RefusesMalformedBytes) {
  // A bare tensor message to embed in graphs, and a complete valid model used as a prefix before
  // bad trailing bytes.
  const std::string tensor = test::onnx_tensor({"t", {2}, 1, test::float_bytes({1, 2})});
  const std::string model = onnx_model_of({{"t", {2}, 1, test::float_bytes({1, 2})}});
  // Ten 0xFF bytes form a key varint that never ends within ten bytes, and the eleven-byte case
  // shows the same limit inside a nested tensor. Wire types 3 and 4 (groups) and the undefined 6
  // and 7 are refused as unsupported. The last case shows that bytes after a good graph are still
  // scanned.
  const struct {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"ten key bytes with the high bit", std::string(10, '\xFF'), "Invalid SmartTurn model varint"},
      {"eleven-byte varint inside a tensor", graph_of(pb_bytes(5, pb_key(1, 0) + std::string(10, '\x80') + "\x01")),
       "Invalid SmartTurn model varint"},
      {"ends inside a key", std::string("\x80"), "Truncated SmartTurn model"},
      {"ends inside a value", pb_key(1, 0) + "\xFF\xFF", "Truncated SmartTurn model"},
      {"ends inside a length", pb_key(7, 2) + "\x90", "Truncated SmartTurn model"},
      {"a length past the end", pb_key(7, 2) + pb_varint(100) + "short", "Truncated SmartTurn model"},
      {"a huge length", pb_key(7, 2) + pb_varint(~0ull) + "x", "Truncated SmartTurn model"},
      {"a tensor length past its graph", graph_of(pb_key(5, 2) + pb_varint(tensor.size() + 1) + tensor),
       "Truncated SmartTurn model"},
      {"eight-byte field cut short", pb_key(3, 1) + "1234567", "Truncated SmartTurn model"},
      {"four-byte field cut short", graph_of(pb_key(3, 5) + "123"), "Truncated SmartTurn model"},
      {"packed dims ending inside a varint", graph_of(pb_bytes(5, pb_bytes(1, "\x05\x80"))),
       "Truncated SmartTurn model"},
      {"a group at the top", pb_key(5, 3) + pb_key(5, 4), "Unsupported SmartTurn model encoding"},
      {"a group in a tensor", graph_of(pb_bytes(5, tensor + pb_key(20, 3))), "Unsupported SmartTurn model encoding"},
      {"an end-group", graph_of(pb_key(9, 4)), "Unsupported SmartTurn model encoding"},
      {"wire type 6", model + pb_key(2, 6), "Unsupported SmartTurn model encoding"},
      {"wire type 7 after a good graph", model + pb_key(2, 7), "Unsupported SmartTurn model encoding"},
  };
  // Each case must throw std::runtime_error with exactly its message. Another exception type
  // escapes the loop and fails the test, and a normal return is reported as acceptance.
  for (const auto& c : cases) {
    try {
      read(c.bytes);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

// Every prefix of a good file is either a (smaller) table or one of the three errors, never a read
// past the end (the sanitizers watch the buffer, which is cut to the prefix's exact size).
TEST(OnnxReader, EveryPrefixFailsCleanly) {
  // Two initializers, the second with separate dims, so the prefixes end inside keys, lengths,
  // packed dims and raw data alike.
  const std::string model = onnx_model_of(
      {{"conv", {3, 2}, 1, test::float_bytes({1, 2, 3, 4, 5, 6})}, {"bias", {2}, 1, test::float_bytes({7, 8}), false}});
  // n runs from 0 through the full size, so the empty buffer and the complete model are both read.
  for (std::size_t n = 0; n <= model.size(); ++n) {
    const std::vector<unsigned char> prefix(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(n));
    try {
      const auto table = OnnxReader::read_initializers(prefix.data(), prefix.size());
      EXPECT_TRUE(n == 0 || n == model.size() || table.size() <= 2) << n;
    } catch (const std::runtime_error& e) {
      // A prefix may only fail by truncation. An invalid-varint or unsupported-encoding message
      // here would mean a cut was misread as bad data.
      EXPECT_STREQ(e.what(), "Truncated SmartTurn model") << n;
    }
  }
}

}  // namespace
}  // namespace pimlet
