#pragma once

// The message a call throws, for tests that check refusals by their text.

#include <exception>
#include <functional>
#include <string>

namespace pimlet::test {

// What `fn` throws, or "" when it returns normally.
inline std::string failure(const std::function<void()>& fn) {
  try {
    fn();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace pimlet::test
