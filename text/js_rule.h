#pragma once

// JavaScript regular expressions run natively on PCRE2 (16-bit code units, JIT when available), with the
// string operations that use them: test, exec, replace with a "$n" template, split.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct pcre2_real_code_16;

namespace pimlet::js_text {

// The result of one match: group 0 (the whole match) and capture groups 1 to 7 as code-unit offsets.
struct Match {
    static constexpr std::size_t pair_count = 8;
    static constexpr std::size_t unset = static_cast<std::size_t>(-1);

    bool matched = false;
    // A group that did not take part holds {unset, unset}. All zero when matched is false.
    std::array<std::pair<std::size_t, std::size_t>, pair_count> groups{};

    // The group inside the text that was matched (clipped to it); an unset group is an empty view with a
    // null pointer.
    std::u16string_view group(std::u16string_view text, std::size_t index) const noexcept;
};

// A compiled rule; immutable after construction and matched from any number of threads at once.
class Rule {
public:
    // pattern in PCRE2 syntax, compiled unchanged. Throws std::runtime_error
    // "Native JS rule compilation failed".
    Rule(std::u16string_view pattern, bool caseless, bool unicode);
    // JavaScript source without slashes and flags: \s becomes JavaScript's white-space class and an
    // unescaped $ outside a class becomes \z; compiled without Unicode mode.
    static Rule from_js(std::u16string_view source, bool caseless);

    Rule(Rule&& other) noexcept;
    Rule& operator=(Rule&& other) noexcept;
    Rule(const Rule&) = delete;
    Rule& operator=(const Rule&) = delete;
    ~Rule();

    // First match at or after start. Throws std::runtime_error "Native JS rule match failed: <n>".
    Match match(std::u16string_view text, std::size_t start) const;
    bool test(std::u16string_view text) const;
    Match exec(std::u16string_view text, std::size_t start) const;

    bool unicode() const noexcept { return unicode_; }
    bool uses_jit() const noexcept { return use_jit_; }

private:
    using FreeFunction = void (*)(pcre2_real_code_16*);

    FreeFunction free_code_ = nullptr;
    pcre2_real_code_16* code_ = nullptr;
    bool unicode_ = false;
    bool use_jit_ = false;
};

// Appends the template with "$1".."$8" replaced by the groups of the match ("$0", "$$", "$&" stay as typed;
// a group that is missing or did not take part expands to nothing).
void expand_replacement(std::u16string& out, std::u16string_view replacement, const Match& match,
                        std::u16string_view text);

std::u16string replace_first(std::u16string_view text, const Rule& rule, std::u16string_view replacement);
std::u16string replace_all(std::u16string_view text, const Rule& rule, std::u16string_view replacement);
// The same walk with a fixed replacement: "$1" and the like are copied as typed.
std::u16string replace_all_text(std::u16string_view text, const Rule& rule, std::u16string_view replacement);
// String.prototype.split with a pattern, without captures and without a limit.
std::vector<std::u16string> split(std::u16string_view text, const Rule& rule);

}  // namespace pimlet::js_text
