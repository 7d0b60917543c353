#pragma once

#include <nlohmann/json.hpp>

namespace pimlet::test {

// A small tokenizer.json in the one configuration the Gemma tokenizer accepts: the specials
// "<pad>" "<eos>" "<bos>" "<unk>" "<|turn>" "<turn|>" "<x>" "<x>y" (ids 0..7), the ordinary
// piece "<not_a_special_token>" (8), the 256 byte tokens (9..264), every printable ASCII
// character but the space, "▁", tab, line feed, "é", "日", "本", and a few merges (ranks in order):
// ▁+▁, a+a, t+h, th+e, ▁+the, aa+a, <0xF0>+<0x9F>, h+e, t+he.
// Keys are in the usual order; tests edit the value to make the variants they need.
nlohmann::ordered_json gemma_tokenizer_fixture();

}  // namespace pimlet::test
