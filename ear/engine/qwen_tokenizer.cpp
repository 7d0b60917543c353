/*
 * Builds a byte-level BPE tokenizer from a model folder and turns text into vocabulary ids. The
 * constructor maps each of the 256 bytes to a one-character UTF-8 string. It then reads vocab.json
 * and the optional added tokens into a text-to-id map, derives the bytes each id decodes to, and
 * ranks the lines of merges.txt. encode splits text into pieces at whitespace, encode_piece merges
 * each piece's byte characters by lowest rank and looks the resulting symbols up, and build_prompt
 * wraps encoded context and language ids in fixed ids. All three read only what the constructor
 * built, and each enforces the text and token budgets.
 */
#include "ear/engine/qwen_tokenizer.h"

#include <unicode/ubrk.h>
#include <unicode/utypes.h>

#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/regular_file.h"
#include "text/json_parse.h"

namespace pimlet::ear {
namespace {

// The real files are a few megabytes; anything far larger is not a tokenizer.
constexpr std::uintmax_t kAssetLimit = 64u << 20;
// Ids from vocab.json or tokenizer_config.json above this are refused, which also bounds the size
// of id_bytes_.
constexpr std::int64_t kLargestId = 1000000;

// One ICU character iterator, closed on every path out.
class CharacterBreaks {
 public:
  // If opening fails, a half-opened iterator is closed before the throw, because the destructor
  // never runs for a throwing constructor.
  explicit CharacterBreaks(const Utf16Text& text) {
    UErrorCode status = U_ZERO_ERROR;
    iterator_ = ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(text.units.data()),
                          static_cast<std::int32_t>(text.units.size()), &status);
    if (U_FAILURE(status) || iterator_ == nullptr) {
      if (iterator_ != nullptr) ubrk_close(iterator_);
      throw std::runtime_error("ICU character break iterator unavailable");
    }
  }
  // Every constructed object holds a non-null iterator; copying is deleted so two objects never
  // close the same one.
  ~CharacterBreaks() { ubrk_close(iterator_); }
  CharacterBreaks(const CharacterBreaks&) = delete;
  CharacterBreaks& operator=(const CharacterBreaks&) = delete;

  // The next boundary after p, or p + 1 when there is none.
  std::size_t next(std::size_t p) const {
    const std::int32_t at = ubrk_following(iterator_, static_cast<std::int32_t>(p));
    // Returning p + 1 when ICU reports no boundary, or one not past p, makes every loop over the
    // text advance, for example at the last unit.
    return at == UBRK_DONE || static_cast<std::size_t>(at) <= p ? p + 1 : static_cast<std::size_t>(at);
  }

 private:
  UBreakIterator* iterator_ = nullptr;
};

// A vocabulary id under the JSON library's integer rules (fractions cut toward zero, booleans 0 or
// 1), refused outside 0 to 1,000,000 before any conversion that could overflow.
std::int32_t vocabulary_id(const nlohmann::json& value) {
  // Traced: true gives 1, 3.9 gives 3, -0.5 passes the range test and truncates to 0, 1000000.9
  // gives 1000000, while -1.0 and 1000001.0 throw.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!(d > -1.0 && d < static_cast<double>(kLargestId) + 1.0)) throw std::invalid_argument("invalid vocabulary id");
    return static_cast<std::int32_t>(d);
  }
  if (value.is_number_unsigned()) {
    const std::uint64_t u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kLargestId)) throw std::invalid_argument("invalid vocabulary id");
    return static_cast<std::int32_t>(u);
  }
  // Signed values reach here; a negative or too-large value throws before narrowing to 32 bits.
  const std::int64_t id = value.get<std::int64_t>();  // the library's type error for non-numbers
  if (id < 0 || id > kLargestId) throw std::invalid_argument("invalid vocabulary id");
  return static_cast<std::int32_t>(id);
}

// std::stoi with the fixed messages of the product's own tokenizer.
std::int32_t decimal_key(const std::string& key) {
  // Both caught exceptions are rethrown with fixed messages instead of the library's own text.
  try {
    return std::stoi(key);
  } catch (const std::out_of_range&) {
    throw std::out_of_range("stoi argument out of range");
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("invalid stoi argument");
  }
}

}  // namespace

QwenTokenizer::QwenTokenizer(const std::filesystem::path& folder, std::uint64_t text_budget,
                             std::uint64_t token_budget)
    : text_budget_(text_budget), token_budget_(token_budget) {
  // A zero budget would refuse every nonempty text or every token.
  if (text_budget == 0 || token_budget == 0) throw std::invalid_argument("zero tokenizer budget");

  std::unordered_map<std::string, unsigned char> char_byte;
  std::uint32_t next_extra = 256;
  // Printable bytes keep their own code point, and every other byte takes the next code point from
  // 256 on, in byte order, so all 256 strings differ. Example: bytes 0 to 32 are all
  // non-printable, so byte 0 becomes 256 and the space byte 32 becomes 288. char_byte is the
  // reverse map, used below to turn vocabulary text back into bytes.
  for (std::uint32_t b = 0; b < 256; ++b) {
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
    byte_chars_[b] = utf8_from_code_point(printable ? b : next_extra++);
    char_byte.emplace(byte_chars_[b], static_cast<unsigned char>(b));
  }

  const auto vocab_text = platform::read_regular_file(folder / "vocab.json", kAssetLimit);
  if (!vocab_text) throw std::runtime_error("missing tokenizer asset");
  const auto vocab = parse_json<nlohmann::json>(*vocab_text);
  if (!vocab.is_object()) throw std::invalid_argument("invalid vocabulary");
  // Ordered by id; a later entry with the same id replaces the earlier text, and the same text
  // seen again with a new id overwrites vocabulary_.
  std::map<std::int32_t, std::string> texts;
  for (const auto& [text, value] : vocab.items()) {
    const std::int32_t id = vocabulary_id(value);
    vocabulary_[text] = id;
    texts[id] = text;
  }

  // The file is optional; its added tokens override vocab.json entries with the same text or id.
  // Each key must be a decimal id and each entry needs a string "content".
  if (const auto config_text = platform::read_regular_file(folder / "tokenizer_config.json", kAssetLimit)) {
    const auto config = parse_json<nlohmann::json>(*config_text);
    if (config.is_object() && config.contains("added_tokens_decoder")) {
      for (const auto& [key, value] : config.at("added_tokens_decoder").items()) {
        const std::int32_t id = decimal_key(key);
        const std::string content = value.at("content").get<std::string>();
        if (id < 0 || id > kLargestId) throw std::invalid_argument("invalid vocabulary id");
        vocabulary_[content] = id;
        texts[id] = content;
      }
    }
  }

  // Walks ids in ascending order, growing id_bytes_ to the largest id plus one; ids never listed
  // keep an empty string.
  for (const auto& [id, text] : texts) {
    if (id_bytes_.size() < static_cast<std::size_t>(id) + 1) id_bytes_.resize(static_cast<std::size_t>(id) + 1);
    std::string& bytes = id_bytes_[static_cast<std::size_t>(id)];
    bytes.clear();
    if (text.size() >= 2 && text.starts_with("<|") && text.ends_with("|>")) continue;  // decodes to nothing
    if (text.starts_with("<") && text.ends_with(">") && text.find('|') == std::string::npos) {
      bytes = text;  // markers such as "<asr_text>" decode to themselves
      continue;
    }
    const Utf16Text wide = utf16_text(text);
    const CharacterBreaks breaks(wide);
    // Each ICU character that is one of the 256 byte characters becomes its byte; any other
    // character keeps its UTF-8 text. Example: the character for code point 288 yields byte 32.
    for (std::size_t p = 0; p < wide.units.size();) {
      const std::size_t next = breaks.next(p);
      const std::string_view character =
          std::string_view(text).substr(wide.offsets[p], wide.offsets[std::min(next, wide.units.size())] - wide.offsets[p]);
      const auto known = char_byte.find(std::string(character));
      if (known != char_byte.end()) {
        bytes += static_cast<char>(known->second);
      } else {
        bytes += character;
      }
      p = next;
    }
  }

  // Required. The rank is the line's index in the file, counted over skipped lines too, so a lower
  // rank means an earlier line. A line is kept only when it has exactly one space between two
  // symbols; blank lines, lines starting with '#' and any other shape are skipped. A repeated pair
  // keeps its later rank.
  const auto merges = platform::read_regular_file(folder / "merges.txt", kAssetLimit);
  if (!merges) throw std::runtime_error("missing BPE merges");
  std::string_view rest = *merges;
  for (std::uint64_t rank = 0; !rest.empty(); ++rank) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Strips the carriage return left by CRLF line ends.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#' || line.find(' ') == std::string_view::npos ||
        line.find(' ') != line.rfind(' ')) {
      continue;
    }
    merge_ranks_[std::string(line)] = rank;
  }
  if (merge_ranks_.empty()) throw std::invalid_argument("empty BPE merges");
}

std::vector<std::int32_t> QwenTokenizer::encode(std::string_view text) const {
  // The text budget is measured in UTF-8 bytes.
  if (text.size() > text_budget_) throw std::length_error("text budget exceeded");
  std::vector<std::int32_t> ids;
  const Utf16Text wide = utf16_text(text);
  const CharacterBreaks breaks(wide);
  const std::size_t units = wide.units.size();
  std::size_t s = 0;
  const auto piece = [&](std::size_t from, std::size_t to) {
    encode_piece(text.substr(wide.offsets[from], wide.offsets[to] - wide.offsets[from]), ids);
  };
  for (std::size_t p = 0; p < units;) {
    const char16_t u = wide.units[p];
    std::size_t next;
    bool split;
    // Tab (9) and line feed (10) always start a new piece. A carriage return (13), alone or with a
    // following line feed, never splits and is stepped over as one unit. A space (32) splits only
    // when it is a character by itself, so a space joined with a following mark stays in its
    // piece. Example: "a b\nc" gives the pieces "a", " b" and "\nc".
    if (u == 9 || u == 10) {
      next = p + 1;
      split = true;
    } else if (u == 13) {
      next = p + 1 < units && wide.units[p + 1] == 10 ? p + 2 : p + 1;
      split = false;
    } else {
      next = std::min(breaks.next(p), units);
      split = next - p == 1 && u == 32;
    }
    if (split) {
      // p > s avoids an empty piece when the text starts with whitespace; the whitespace itself
      // always opens the following piece.
      if (p > s) piece(s, p);
      s = p;
    }
    p = next;
  }
  if (s < units) piece(s, units);
  return ids;
}

// Every byte starts as its own symbol. Each round scans all adjacent pairs for the lowest rank,
// then joins every non-overlapping occurrence of that pair from left to right. Rounds stop when
// one symbol remains or no pair is ranked. Example: with "a a" ranked, the symbols a, a, a become
// "aa", "a".
void QwenTokenizer::encode_piece(std::string_view text, std::vector<std::int32_t>& ids) const {
  std::vector<std::string> symbols;
  symbols.reserve(text.size());
  for (const char c : text) symbols.push_back(byte_chars_[static_cast<unsigned char>(c)]);
  std::string key;
  while (symbols.size() >= 2) {
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    std::size_t at = symbols.size();
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      key.assign(symbols[i]).append(" ").append(symbols[i + 1]);
      const auto found = merge_ranks_.find(key);
      if (found != merge_ranks_.end() && found->second < best) {
        best = found->second;
        at = i;
      }
    }
    if (at == symbols.size()) break;
    const std::string left = symbols[at], right = symbols[at + 1];
    std::vector<std::string> merged;
    merged.reserve(symbols.size());
    for (std::size_t i = 0; i < symbols.size();) {
      if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
        merged.push_back(left + right);
        i += 2;
      } else {
        merged.push_back(std::move(symbols[i]));
        ++i;
      }
    }
    symbols = std::move(merged);
  }
  // Symbols missing from the vocabulary are skipped without error. The token budget counts the
  // whole ids vector, including ids from earlier pieces, and is checked before each push.
  for (const std::string& symbol : symbols) {
    const auto found = vocabulary_.find(symbol);
    if (found == vocabulary_.end()) continue;
    if (ids.size() >= token_budget_) throw std::length_error("token budget exceeded");
    ids.push_back(found->second);
  }
}

PromptTokens QwenTokenizer::build_prompt(std::string_view context, const std::optional<std::string>& language) const {
  const std::vector<std::int32_t> context_ids = encode(context);
  std::vector<std::int32_t> language_ids;
  if (language) {
    // The language is checked before "language " is prepended; encode then checks the longer
    // string against the same budget.
    if (language->size() > text_budget_) throw std::length_error("language budget exceeded");
    language_ids = encode("language " + *language);
  }
  // 16 is the number of fixed ids added below (3 + 6 + 6 + 1). Example: a budget of 100 with 80
  // context ids and 5 language ids gives 101 and throws.
  if (16 + context_ids.size() + language_ids.size() > token_budget_) throw std::length_error("prompt budget exceeded");
  PromptTokens prompt;
  auto& ids = prompt.ids;
  ids = {151644, 8948, 198};
  ids.insert(ids.end(), context_ids.begin(), context_ids.end());
  ids.insert(ids.end(), {151645, 198, 151644, 872, 198, 151669});
  // Both offsets point just past the six-id block that follows the context.
  prompt.audio_position = ids.size();
  prompt.suffix_start = ids.size();
  ids.insert(ids.end(), {151670, 151645, 198, 151644, 77091, 198});
  ids.insert(ids.end(), language_ids.begin(), language_ids.end());
  ids.push_back(151704);
  return prompt;
}

// Destroys the tokenizer and leaves the handle empty; an already empty handle is simply left
// empty.
void destroy_qwen_tokenizer(std::unique_ptr<QwenTokenizer>& handle) { handle.reset(); }

}  // namespace pimlet::ear
