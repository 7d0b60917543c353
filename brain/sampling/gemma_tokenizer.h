#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pimlet {

// UTF-8 text <-> Gemma token ids: byte-fallback BPE over the tables of one tokenizer.json, with
// the added tokens (turn markers and the like) matched as whole specials. A small value type:
// copies share the immutable tables, so any thread may encode or decode through any copy.
class GemmaTokenizer {
 public:
  struct PieceHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  struct Tables {
    std::vector<std::string> pieces;  // by id; "▁" stands for a space
    std::unordered_map<std::string, std::int32_t, PieceHash, std::equal_to<>> piece_ids;
    // (left id << 32 | right id) -> (rank, merged id); rank 0 is the most preferred merge.
    std::unordered_map<std::uint64_t, std::pair<std::int32_t, std::int32_t>> merges;
    std::vector<std::int32_t> specials;           // added tokens, longest piece first
    std::array<std::int32_t, 256> byte_tokens{};  // id of "<0xHH>" for each byte
    std::vector<std::int32_t> byte_values;        // by id: the byte of a byte token, else -1
    std::vector<bool> special;                    // by id: one of the specials
  };

  explicit GemmaTokenizer(std::shared_ptr<const Tables> tables);

  // Reads and checks tokenizer.json; only the one configuration that Gemma ships is accepted.
  static GemmaTokenizer load(const std::string& path);

  std::vector<std::int32_t> encode(std::string_view text) const;
  std::string decode(std::span<const std::int32_t> ids, bool skip_special) const;

  std::int32_t size() const { return static_cast<std::int32_t>(tables_->pieces.size()); }
  const Tables& tables() const { return *tables_; }

 private:
  std::shared_ptr<const Tables> tables_;
};

// Length (1 to 4) of the well-formed UTF-8 sequence at position; 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t position);
bool is_valid_utf8(std::string_view text);

}  // namespace pimlet
