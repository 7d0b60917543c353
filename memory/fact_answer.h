#pragma once

// A remembered fact handed to the reply: its memory line and the identity of the record behind it.

#include <string>

namespace pimlet {

struct FactAnswer {
  std::u16string answer;    // "Human said: " and the fact's text as a JSON string literal
  std::u16string identity;  // memory_identity of the fact record
};

}  // namespace pimlet
