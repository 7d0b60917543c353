// libFuzzer target: random bytes through the ending analysis, every normalisation pass and every alignment
// mode. The first byte picks the options, the next two the split between the old and the new text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ear/turn/transcript_alignment.h"
#include "ear/turn/transcript_normalization.h"
#include "ear/turn/utterance_ending.h"

namespace {

// A comparison form may hold only lowercase ASCII letters, digits and single spaces between them.
// A leading, trailing or doubled space traps, and an empty form passes.
void check_comparison_form(std::string_view form) {
  for (std::size_t i = 0; i < form.size(); ++i) {
    const char c = form[i];
    const bool space_ok = c == ' ' && i > 0 && i + 1 < form.size() && form[i - 1] != ' ';
    if (!space_ok && !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pimlet;
  if (size < 3) return 0;
  const std::uint8_t flags = data[0];
  // The split is a 16-bit number mod (size - 2), so it lies in [0, size - 3]. For example, size 10
  // with 0x00 0x0B gives 11 % 8 = 3: old text 3 bytes, new text 4.
  const std::size_t split = ((std::size_t{data[1]} << 8) | data[2]) % (size - 2);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::string_view old_text = bytes.substr(0, split);
  const std::string_view new_text = bytes.substr(split);

  const UtteranceEnding ending = classify_utterance_ending(bytes);
  // Only the low bit of each byte may be set in value, and a text that is unfinished must also end
  // open.
  if ((ending.value & ~0x01010101u) != 0 || (ending.unfinished() && !ending.ends_open())) __builtin_trap();
  // Offsets from split must never pass the end of the bytes.
  if (utf8_skip_space(bytes, split) > bytes.size()) __builtin_trap();
  if (utf8_trim_space_back(bytes, bytes.size(), split) > bytes.size()) __builtin_trap();

  // Passes 0 to 8 each run on the whole text, and their results are dropped.
  for (int pass = 0; pass <= 8; ++pass) normalize_transcript(pass, bytes);
  normalize_asr_text(bytes, (flags & 1) != 0);
  check_comparison_form(comparison_form(bytes));
  check_comparison_form(comparison_form(join_normalize(bytes)));

  const std::uint32_t options =
      ((flags & 2) ? kAlignExtendedRules : 0) | ((flags & 4) ? kAlignForward : 0) | ((flags & 8) ? kAlignInside : 0);
  // Every mode from 0 to 4 runs with the options chosen by bits 2, 4 and 8. The kind must stay in
  // 0..21, and the aligned text must give a well-formed comparison form.
  for (int mode = 0; mode <= 4; ++mode) {
    const AlignmentResult r = align_transcripts(old_text, new_text, mode, options);
    if (r.kind < 0 || r.kind > 21) __builtin_trap();
    check_comparison_form(comparison_form(r.text));
  }
  return 0;
}
