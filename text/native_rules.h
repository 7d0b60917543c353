#pragma once

// The numbered native rules: 17 fixed regular expressions over UTF-8 text (8-bit PCRE2 in UTF mode,
// interpreter only) with which the language-model side cleans and inspects model text. Callers name a
// rule by its number; the table in native_rules.cpp says what each one is for.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct pcre2_real_code_8;

namespace pimlet {

inline constexpr int native_rule_count = 17;

// One search: the whole match and capture groups 1 to 3 as byte offsets. Pairs for groups at or beyond
// the count PCRE2 reported are (0, 0); a group within it that took no part holds PCRE2's unset marker
// (the largest size value). All pairs are (0, 0) when nothing matched.
struct NativeMatch {
    std::array<std::pair<std::size_t, std::size_t>, 4> groups{};
    bool matched = false;
};

class NativeRule {
public:
    // Rule `number` of the table. Throws std::runtime_error "Native rule compilation failed: <number>".
    explicit NativeRule(int number);
    // A rule compiled from the given pattern under that number (the number only names it in the error).
    NativeRule(int number, std::string_view pattern, bool caseless);

    NativeRule(NativeRule&& other) noexcept;
    NativeRule& operator=(NativeRule&& other) noexcept;
    NativeRule(const NativeRule&) = delete;
    NativeRule& operator=(const NativeRule&) = delete;
    ~NativeRule();

    // First match at or after start. Throws std::runtime_error "Native rule match failed: <code>" when
    // PCRE2 cannot complete the search, std::bad_alloc when the thread's match data cannot be made.
    NativeMatch find(std::string_view text, std::size_t start) const;
    // The text with every match removed. Throws std::logic_error "Empty replacement rule" at an empty
    // match.
    std::string strip(std::string_view text) const;

private:
    using FreeFunction = void (*)(pcre2_real_code_8*);

    FreeFunction free_code_ = nullptr;
    pcre2_real_code_8* code_ = nullptr;
};

// The stored pattern and case flag of rule 0..16.
std::string_view native_rule_pattern(int number);
bool native_rule_caseless(int number);

// The whole set, built once in number order on first use; a failed build is tried again from rule 0 by
// the next call.
const std::vector<NativeRule>& native_rules();

NativeMatch find_native_rule(int number, std::string_view text, std::size_t start);
std::string strip_native_rule(int number, std::string_view text);
std::string strip_native_rule_13(std::string_view text);

// Builds rules 0..16 from a pattern source; native_rules() is the one-time build of the stored patterns.
std::vector<NativeRule> build_native_rules(std::string_view (*pattern)(int number));

template <std::string_view (*Pattern)(int)>
const std::vector<NativeRule>& native_rules_built_from() {
    static const std::vector<NativeRule> rules = build_native_rules(Pattern);
    return rules;
}

}  // namespace pimlet
