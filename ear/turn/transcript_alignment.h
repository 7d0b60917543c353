#pragma once

// How an older and a newer transcript of one turn fit together (repeat, extension, overlap, replacement or a
// plain follow-on) and the merged text. Pure functions on UTF-8 text that accept any bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pimlet {

struct AlignmentResult {
  std::string text;
  std::int32_t kind = 0;
  std::optional<bool> covered;
  std::optional<double> similarity;
  std::optional<std::uint64_t> exact_words;
  std::optional<std::uint64_t> overlap_words;
  std::optional<std::uint64_t> dropped_words;
  std::optional<std::uint64_t> new_end;
  std::optional<std::uint64_t> new_start;
};

// Modes: 0 base, 1 repair, 2 revision, 3 forward, 4 rolling; any other value runs the base.
inline constexpr std::uint32_t kAlignExtendedRules = 0x100;  // mode 1's extended rules
inline constexpr std::uint32_t kAlignForward = 0x10000;      // mode 4: start from the forward result
inline constexpr std::uint32_t kAlignInside = 0x1000000;     // mode 4: try the rolling tail replacement

AlignmentResult align_transcripts(std::string_view old_text, std::string_view new_text, int mode,
                                  std::uint32_t options);

// Entry 0 to 9 of the alignment word table, alternatives separated by "|"; empty for any other index.
std::string_view alignment_table_entry(int index);
// Whether `text` equals one alternative of entry `index` byte for byte.
bool alignment_list_contains(int index, std::string_view text);

// Exposed for their own tests.
double round_to_thousandths(double value);
// Levenshtein distance of two byte strings when at most k, else k + 1.
std::uint64_t char_edit_distance(std::string_view a, std::string_view b, std::uint64_t k);

}  // namespace pimlet
