// libFuzzer target: random bytes as a streamed game reply. The first byte sets the chunk size, so every
// cut of the reply is tried over the corpus; the speech at the end must not depend on the cuts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "game/host/game_reply.h"
#include "text/js_string.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pimlet;
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 16;
  const std::u16string text =
      js_text::utf8_to_utf16(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  game::GameReply whole;
  whole.feed(text, true);
  game::GameReply streamed;
  for (std::size_t at = 0; at < text.size(); at += step) {
    streamed.feed(std::u16string_view(text).substr(at, step), false);
  }
  streamed.feed(u"", true);
  if (streamed.spoken() != whole.spoken()) __builtin_trap();
  whole.has_say();
  return 0;
}
