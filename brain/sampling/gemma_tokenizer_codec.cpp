// Encoding and decoding of GemmaTokenizer over the tables that gemma_tokenizer.cpp reads.
#include <algorithm>
#include <stdexcept>

#include "brain/sampling/gemma_tokenizer.h"

namespace pimlet {
namespace {

constexpr std::size_t max_input_bytes = 1u << 20;
constexpr std::size_t max_decode_ids = 1u << 20;
constexpr std::size_t max_decoded_bytes = 16u << 20;
constexpr std::string_view space_mark = "\xE2\x96\x81";   // "▁", the vocabulary's space
constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

struct Symbol {
  std::int32_t id;    // -1 once merged into its left neighbour
  std::int32_t prev;  // -1 for the first
  std::int32_t next;  // -1 for the last
};

struct Candidate {
  std::uint32_t rank;
  std::int32_t left, right;
  std::int32_t left_id, right_id, merged_id;
};

// Orders the heap so that the lowest rank, then the leftmost pair, comes out first.
struct LaterCandidate {
  bool operator()(const Candidate& a, const Candidate& b) const {
    if (a.rank != b.rank) return a.rank > b.rank;
    return a.left > b.left;
  }
};

class Appender {
 public:
  explicit Appender(std::string& out) : out_(out) {}
  void add(std::string_view text) {
    if (text.size() > max_decoded_bytes - out_.size()) throw std::length_error("Gemma decoded text exceeds 16 MiB");
    out_.append(text);
  }

 private:
  std::string& out_;
};

// The symbol list and candidate heap of one encode call, reused from stretch to stretch.
struct Scratch {
  std::vector<Symbol> symbols;
  std::vector<Candidate> heap;
};

// Byte-fallback BPE of one stretch between specials, merges applied by rank, leftmost first.
void encode_stretch(const GemmaTokenizer::Tables& t, std::string_view stretch, Scratch& scratch,
                    std::vector<std::int32_t>& out) {
  if (stretch.empty()) return;
  auto& symbols = scratch.symbols;
  auto& heap = scratch.heap;
  symbols.clear();
  heap.clear();

  const auto push_symbol = [&](std::int32_t id) {
    const auto at = static_cast<std::int32_t>(symbols.size());
    if (at > 0) symbols.back().next = at;
    symbols.push_back({id, at - 1, -1});
  };
  for (std::size_t i = 0; i < stretch.size();) {
    const std::size_t length = utf8_sequence_length(stretch, i);
    std::string_view character = stretch.substr(i, length);
    if (character == " ") character = space_mark;  // tabs and other spaces stay as they are
    const auto found = t.piece_ids.find(character);
    if (found != t.piece_ids.end()) {
      push_symbol(found->second);
    } else {
      for (const char byte : character) push_symbol(t.byte_tokens[static_cast<unsigned char>(byte)]);
    }
    i += length;
  }

  const auto consider = [&](std::int32_t left, std::int32_t right) {
    if (left < 0 || right < 0) return;
    const std::int32_t left_id = symbols[static_cast<std::size_t>(left)].id;
    const std::int32_t right_id = symbols[static_cast<std::size_t>(right)].id;
    const std::uint64_t key =
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left_id)) << 32) | static_cast<std::uint32_t>(right_id);
    const auto merge = t.merges.find(key);
    if (merge == t.merges.end()) return;
    heap.push_back(
        {static_cast<std::uint32_t>(merge->second.first), left, right, left_id, right_id, merge->second.second});
    std::push_heap(heap.begin(), heap.end(), LaterCandidate{});
  };
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(symbols.size()); ++i)
    consider(i, symbols[static_cast<std::size_t>(i)].next);

  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), LaterCandidate{});
    const Candidate c = heap.back();
    heap.pop_back();
    Symbol& left = symbols[static_cast<std::size_t>(c.left)];
    Symbol& right = symbols[static_cast<std::size_t>(c.right)];
    // Stale: one side changed since the candidate was made.
    if (left.id != c.left_id || right.id != c.right_id || left.next != c.right) continue;
    left.id = c.merged_id;
    left.next = right.next;
    right.id = -1;
    if (right.next >= 0) symbols[static_cast<std::size_t>(right.next)].prev = c.left;
    consider(left.prev, c.left);
    consider(c.left, left.next);
  }

  // A merge keeps its left symbol, so the first symbol is never merged away.
  for (std::int32_t i = 0; i >= 0; i = symbols[static_cast<std::size_t>(i)].next)
    out.push_back(symbols[static_cast<std::size_t>(i)].id);
}

}  // namespace

std::vector<std::int32_t> GemmaTokenizer::encode(std::string_view text) const {
  if (text.size() > max_input_bytes) throw std::length_error("Gemma input exceeds 1 MiB");
  if (!is_valid_utf8(text)) throw std::invalid_argument("Gemma input must be valid UTF-8");
  const Tables& t = *tables_;
  std::vector<std::int32_t> ids;
  Scratch scratch;
  scratch.symbols.reserve(text.size());  // at most one symbol per byte
  std::size_t start = 0;
  std::size_t position = 0;
  while (position < text.size()) {
    if (text[position] == '<') {
      bool matched = false;
      for (const std::int32_t special : t.specials) {
        const std::string& piece = t.pieces[static_cast<std::size_t>(special)];
        if (text.compare(position, piece.size(), piece) == 0) {
          encode_stretch(t, text.substr(start, position - start), scratch, ids);
          ids.push_back(special);
          position += piece.size();
          start = position;
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    position += utf8_sequence_length(text, position);
  }
  encode_stretch(t, text.substr(start), scratch, ids);
  return ids;
}

std::string GemmaTokenizer::decode(std::span<const std::int32_t> ids, bool skip_special) const {
  if (ids.size() > max_decode_ids) throw std::length_error("Gemma decode exceeds token limit");
  const Tables& t = *tables_;
  const auto n = static_cast<std::int32_t>(t.pieces.size());
  std::string out;
  Appender append(out);
  std::string pending;  // a run of byte tokens, checked as a whole
  const auto flush = [&] {
    if (pending.empty()) return;
    if (is_valid_utf8(pending)) {
      append.add(pending);
    } else {
      for (std::size_t i = 0; i < pending.size(); ++i) append.add(replacement);
    }
    pending.clear();
  };
  for (const std::int32_t id : ids) {
    if (id < 0 || id >= n) continue;
    const auto index = static_cast<std::size_t>(id);
    if (skip_special && index < t.special.size() && t.special[index]) continue;
    if (t.byte_values[index] >= 0) {
      pending.push_back(static_cast<char>(t.byte_values[index]));
      continue;
    }
    flush();
    std::string_view piece = t.pieces[index];
    // Only a piece's own "▁" is a space; a byte run that spells it stays U+2581.
    for (std::size_t at = piece.find(space_mark); at != std::string_view::npos; at = piece.find(space_mark)) {
      append.add(piece.substr(0, at));
      append.add(" ");
      piece.remove_prefix(at + space_mark.size());
    }
    append.add(piece);
  }
  flush();
  return out;
}

}  // namespace pimlet
