/*
 * Loads one tokenizer.json into the shared tables that encode and decode read, and supplies the
 * UTF-8 checks both use. load parses the whole file and refuses any configuration other than the
 * accepted one. It then fills the tables in a fixed order, vocabulary first, because the byte
 * tokens, added tokens and merges all resolve pieces through it. Any malformed entry throws, so
 * load either throws or returns a tokenizer with every table filled.
 */
#include "brain/sampling/gemma_tokenizer.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "text/json_parse.h"

namespace pimlet {
namespace {

using json = nlohmann::json;  // objects compare equal whatever their key order

// 64 << 20 is 67,108,864 bytes, checked against the file's size before the read buffer is
// allocated.
constexpr std::uintmax_t max_asset_bytes = 64ull << 20;

// The one normaliser, pre-tokeniser and decoder that the encoder and decoder implement.
constexpr const char* normalizer_text = R"({"type":"Replace","pattern":{"String":" "},"content":"▁"})";
constexpr const char* pre_tokenizer_text =
    R"({"type":"Split","pattern":{"String":" "},"behavior":"MergedWithPrevious","invert":false})";
constexpr const char* decoder_text =
    R"({"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"▁"},"content":" "},)"
    R"({"type":"ByteFallback"},{"type":"Fuse"}]})";

// A missing key makes at() throw, so an absent field fails like a wrong one; the size limits keep
// every id within int32.
void check_configuration(const json& doc, const json& model) {
  const json normalizer = json::parse(normalizer_text);
  const json pre_tokenizer = json::parse(pre_tokenizer_text);
  const json decoder = json::parse(decoder_text);
  const bool accepted =
      doc.at("truncation").is_null() && doc.at("padding").is_null() && model.at("vocab").size() <= 300000 &&
      model.at("merges").size() <= 1000000 && model.at("type") == "BPE" && model.at("dropout").is_null() &&
      model.at("byte_fallback") == true && model.at("ignore_merges") == false && model.at("unk_token") == "<unk>" &&
      model.at("fuse_unk") == true && model.at("continuing_subword_prefix").is_null() &&
      model.at("end_of_word_suffix").is_null() && doc.at("normalizer") == normalizer &&
      doc.at("pre_tokenizer") == pre_tokenizer && doc.at("decoder") == decoder;
  if (!accepted) throw std::runtime_error("Unsupported Gemma tokenizer configuration");
}

// The ids must cover 0..n-1 once each: with n entries, an id of n or more, a repeated id or an
// empty piece throws, so {"a":0,"b":2} fails on 2. Every id starts with byte value -1 until
// read_byte_tokens runs.
void read_vocabulary(const json& vocab, GemmaTokenizer::Tables& t) {
  const auto& entries = vocab.get_ref<const json::object_t&>();
  const std::size_t n = entries.size();
  t.pieces.assign(n, std::string());
  t.byte_values.assign(n, -1);
  for (const auto& [piece, value] : entries) {
    const auto id = value.get<std::uint64_t>();
    if (id >= n || !t.pieces[id].empty() || piece.empty()) throw std::runtime_error("Invalid vocabulary");
    t.pieces[id] = piece;
  }
  t.piece_ids.reserve(n);
  for (std::size_t id = 0; id < n; ++id) {
    if (t.pieces[id].empty() || !is_valid_utf8(t.pieces[id])) throw std::runtime_error("Invalid vocabulary text");
    t.piece_ids.emplace(t.pieces[id], static_cast<std::int32_t>(id));
  }
}

void read_byte_tokens(GemmaTokenizer::Tables& t) {
  for (int b = 0; b < 256; ++b) {
    char piece[8];
    // Byte 10 gives "<0x0A>", six characters and a terminator; at() throws when any of the 256 is
    // missing.
    std::snprintf(piece, sizeof piece, "<0x%02X>", b);
    const std::int32_t id = t.piece_ids.at(piece);
    t.byte_tokens[static_cast<std::size_t>(b)] = id;
    t.byte_values[static_cast<std::size_t>(id)] = b;
  }
}

// Each special must equal the vocabulary piece of its id and begin with "<", because encode tries
// specials only where the input has a "<".
void read_added_tokens(const json& added, GemmaTokenizer::Tables& t) {
  const auto n = static_cast<std::int64_t>(t.pieces.size());
  t.special.assign(t.pieces.size(), false);
  for (const json& token : added.get_ref<const json::array_t&>()) {
    if (token.at("normalized") != false || token.at("single_word") != false || token.at("lstrip") != false ||
        token.at("rstrip") != false || token.at("special") != true)
      throw std::runtime_error("Unsupported added token");
    const json& id_value = token.at("id");
    const auto& content = token.at("content").get_ref<const std::string&>();
    if (!id_value.is_number_integer()) throw std::runtime_error("Invalid added token");
    const auto id = id_value.get<std::int64_t>();
    // The piece comparison runs first and pieces are never empty, so front() reads a real
    // character.
    if (id < 0 || id >= n || content != t.pieces[static_cast<std::size_t>(id)] || content.front() != '<')
      throw std::runtime_error("Invalid added token");
    t.specials.push_back(static_cast<std::int32_t>(id));
    t.special[static_cast<std::size_t>(id)] = true;
  }
  // Longest first, so the first special that matches at a "<" is the longest one.
  std::stable_sort(t.specials.begin(), t.specials.end(), [&](std::int32_t a, std::int32_t b) {
    // Equal lengths keep their added_tokens order because the sort is stable.
    return t.pieces[static_cast<std::size_t>(a)].size() > t.pieces[static_cast<std::size_t>(b)].size();
  });
}

// Rank is list position, and the joined pair must itself be a piece. The key puts the left id in
// the high 32 bits: left 5, right 7 gives 21474836487, the same packing encode looks up.
void read_merges(const json& merges, GemmaTokenizer::Tables& t) {
  const auto& list = merges.get_ref<const json::array_t&>();
  t.merges.reserve(list.size());
  for (std::size_t rank = 0; rank < list.size(); ++rank) {
    const json& entry = list[rank];
    // The older one-string form ("left right") is refused by these lookups.
    const auto left = entry.at(0).get<std::string>();
    const auto right = entry.at(1).get<std::string>();
    const std::int32_t merged = t.piece_ids.at(left + right);
    const std::int32_t right_id = t.piece_ids.at(right);
    const std::int32_t left_id = t.piece_ids.at(left);
    const std::uint64_t key =
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left_id)) << 32) | static_cast<std::uint32_t>(right_id);
    if (!t.merges.emplace(key, std::make_pair(static_cast<std::int32_t>(rank), merged)).second)
      throw std::runtime_error("Duplicate merge");
  }
}

}  // namespace

// Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF start nothing. E0 80 80 fails as 0x80 is below 0xA0,
// and ED A0 80 fails as 0xA0 exceeds 0x9F. A sequence cut off by the end gives 0 before any byte
// past it is read.
std::size_t utf8_sequence_length(std::string_view text, std::size_t position) {
  if (position >= text.size()) return 0;
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(position);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - position < length) return 0;
  if (at(position + 1) < low || at(position + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (at(position + i) < 0x80 || at(position + i) > 0xBF) return 0;
  return length;
}

// Empty text is valid; the walk stops at the first position where no sequence starts.
bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

GemmaTokenizer::GemmaTokenizer(std::shared_ptr<const Tables> tables) : tables_(std::move(tables)) {}

GemmaTokenizer GemmaTokenizer::load(const std::string& path) {
  const std::filesystem::path file(path);
  const std::uintmax_t size = std::filesystem::file_size(file);
  if (size > max_asset_bytes) throw std::length_error("Gemma tokenizer asset exceeds 64 MiB");
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open Gemma tokenizer");
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(size));
  // Keeps only what was read if the file shrank after its size was taken.
  text.resize(static_cast<std::size_t>(in.gcount()));

  const json doc = parse_json<json>(text);
  text = std::string();
  const json& model = doc.at("model");
  check_configuration(doc, model);

  auto tables = std::make_shared<Tables>();
  // The order matters: byte tokens need piece_ids and byte_values, added tokens compare against
  // pieces, and merges resolve text through piece_ids.
  read_vocabulary(model.at("vocab"), *tables);
  read_byte_tokens(*tables);
  read_added_tokens(doc.at("added_tokens"), *tables);
  read_merges(model.at("merges"), *tables);
  return GemmaTokenizer(std::move(tables));
}

}  // namespace pimlet
