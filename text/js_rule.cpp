/*
 * Compiles JavaScript-style patterns with PCRE2's 16-bit API and matches them over UTF-16 text,
 * reporting code-unit offsets in a Match. A Rule owns its compiled code and does not change after
 * construction. Each thread keeps its own match data and surrogate-repair buffer in a
 * thread_local, so matches running at once share nothing mutable. Rule::match is the only path
 * into the library: test, exec, replace_first, the replace_each walk behind replace_all and
 * replace_all_text, and split all call it and then read groups[0]. After an empty match, step_past
 * moves on by one unit, or by a whole surrogate pair in Unicode mode.
 */
#include "text/js_rule.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>

// Selects the 16-bit code unit width for pcre2.h, so it must come before the include.
#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include "text/code_units.h"

namespace pimlet::js_text {

namespace {

// The inside of a character class, without its brackets, holding the same units as is_space:
// 09-0D, space, A0, 1680, the range 2000-200A, 2028, 2029, 202F, 205F, 3000 and FEFF.
// translate_js_pattern inserts it bare inside an existing class, or wraps it in brackets outside
// one.
constexpr char16_t kWhiteSpaceBody[] =
    u"\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}";

// Match data is per thread so a shared rule needs no lock; it lives until the thread ends.
struct ThreadMatchState {
    // Created lazily by thread_match_state with room for pair_count pairs and freed by the
    // destructor when the thread exits.
    pcre2_match_data_16* data = nullptr;
    std::u16string repair;  // Unicode-mode subjects with lone surrogates, same length as the caller's text

    ThreadMatchState() = default;
    ThreadMatchState(const ThreadMatchState&) = delete;
    ThreadMatchState& operator=(const ThreadMatchState&) = delete;
    ~ThreadMatchState() {
        if (data != nullptr) pcre2_match_data_free_16(data);
    }
};

// If allocation fails, data stays null and std::bad_alloc is thrown, so the next call on that
// thread tries again.
ThreadMatchState& thread_match_state() {
    thread_local ThreadMatchState state;
    if (state.data == nullptr) {
        state.data = pcre2_match_data_create_16(Match::pair_count, nullptr);
        if (state.data == nullptr) throw std::bad_alloc();
    }
    return state;
}

// Each valid pair is skipped whole by ++i, so any surrogate the loop still meets is unpaired: a
// high half with no low half after it (also at the end), or a low half with no high half before
// it.
bool has_lone_surrogate(std::u16string_view text) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_high_surrogate(text[i])) {
            if (i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
                ++i;
            } else {
                return true;
            }
        } else if (is_low_surrogate(text[i])) {
            return true;
        }
    }
    return false;
}

// Same walk as has_lone_surrogate, but each unpaired half is overwritten in place, one unit for
// one unit, so offsets found in the copy need no mapping back.
void repair_lone_surrogates(std::u16string& text) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_high_surrogate(text[i])) {
            if (i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
                ++i;
            } else {
                text[i] = 0xFFFD;
            }
        } else if (is_low_surrogate(text[i])) {
            text[i] = 0xFFFD;
        }
    }
}

// One step past an empty match. A Unicode-mode rule steps over a whole surrogate pair: the library refuses a
// start offset between the two halves, so a one-unit step would make the next match fail.
std::size_t step_past(const Rule& rule, std::u16string_view text, std::size_t at) noexcept {
    // E.g. an empty match at 5, where units 5 and 6 form a pair, moves on to 7; a rule without
    // Unicode mode moves on to 6.
    if (rule.unicode() && at + 1 < text.size() && is_high_surrogate(text[at]) && is_low_surrogate(text[at + 1])) {
        return at + 2;
    }
    return at + 1;
}

// The PCRE2 result code follows the colon, so callers can tell library errors apart.
[[noreturn]] void throw_match_failed(int result) {
    throw std::runtime_error("Native JS rule match failed: " + std::to_string(result));
}

// Copies the source unit by unit while tracking whether it is inside a bracket class. An escape is
// copied as a pair, so an escaped "[", "]" or "$" never changes the class state or becomes \z. A
// lone trailing backslash is copied as is and left for pcre2_compile to judge. E.g. "a\s$" becomes
// "a[" + body + "]\z".
std::u16string translate_js_pattern(std::u16string_view source) {
    std::u16string out;
    out.reserve(source.size() + 32);
    bool in_class = false;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char16_t unit = source[i];
        if (unit == u'\\') {
            if (i + 1 == source.size()) {
                out.push_back(unit);
                continue;
            }
            const char16_t escaped = source[++i];
            if (escaped == u's') {
                if (in_class) {
                    // Inside a class only the body is inserted, so its units join the enclosing
                    // class: "[\s,]" becomes "[" + body + ",]".
                    out += kWhiteSpaceBody;
                } else {
                    out.push_back(u'[');
                    out += kWhiteSpaceBody;
                    out.push_back(u']');
                }
            } else {
                out.push_back(unit);
                out.push_back(escaped);
            }
        } else if (unit == u'[') {
            in_class = true;
            out.push_back(unit);
        } else if (unit == u']') {
            in_class = false;
            out.push_back(unit);
        } else if (unit == u'$' && !in_class) {
            // JavaScript's '$' without the multiline flag: end of input only, not before a final newline.
            out += u"\\z";
        } else {
            out.push_back(unit);
        }
    }
    return out;
}

}  // namespace

// Caps begin at text.size() and keeps stop at least begin and at most text.size(), so a text
// shorter than the one matched gives a shorter or empty view rather than a read past its end; e.g.
// a group at (2,9) over 5 units gives substr(2,3).
std::u16string_view Match::group(std::u16string_view text, std::size_t index) const noexcept {
    if (index >= pair_count) return {};
    const auto [start, end] = groups[index];
    if (start == unset || end == unset) return {};
    const std::size_t begin = std::min(start, text.size());
    const std::size_t stop = std::min(std::max(end, begin), text.size());
    return text.substr(begin, stop - begin);
}

Rule::Rule(std::u16string_view pattern, bool caseless, bool unicode)
    : free_code_(&pcre2_code_free_16), code_(nullptr), unicode_(unicode), use_jit_(false) {
    uint32_t options = 0;
    if (caseless) options |= PCRE2_CASELESS;
    // PCRE2_UTF treats a surrogate pair as one character; PCRE2_UCP makes \d, \w and friends use
    // Unicode properties.
    if (unicode) options |= PCRE2_UTF | PCRE2_UCP;
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    // A null pointer with length 0 is refused by the library, so an empty pattern points at a literal.
    const auto* units = reinterpret_cast<PCRE2_SPTR16>(pattern.empty() ? u"" : pattern.data());
    code_ = pcre2_compile_16(units, pattern.size(), options, &error_code, &error_offset, nullptr);
    if (code_ == nullptr) throw std::runtime_error("Native JS rule compilation failed");
    // A failed JIT compile is not an error: use_jit_ stays false, and every match then runs in the
    // interpreter.
    use_jit_ = pcre2_jit_compile_16(code_, PCRE2_JIT_COMPLETE) == 0;
}

// Never sets Unicode mode, so match passes lone surrogates in the subject through unrepaired.
Rule Rule::from_js(std::u16string_view source, bool caseless) {
    return Rule(translate_js_pattern(source), caseless, false);
}

Rule::Rule(Rule&& other) noexcept
    : free_code_(other.free_code_), code_(other.code_), unicode_(other.unicode_), use_jit_(other.use_jit_) {
    // Only code_ is cleared, so the moved-from Rule's destructor frees nothing.
    other.code_ = nullptr;
}

Rule& Rule::operator=(Rule&& other) noexcept {
    if (this != &other) {
        // The rule's own code is freed before it takes the other's, so nothing leaks;
        // self-assignment is skipped because freeing first would destroy the code being taken.
        if (code_ != nullptr) free_code_(code_);
        free_code_ = other.free_code_;
        code_ = other.code_;
        unicode_ = other.unicode_;
        use_jit_ = other.use_jit_;
        other.code_ = nullptr;
    }
    return *this;
}

Rule::~Rule() {
    if (code_ != nullptr) free_code_(code_);
}

Match Rule::match(std::u16string_view text, std::size_t start) const {
    ThreadMatchState& state = thread_match_state();
    std::u16string_view subject = text;
    // In UTF mode the library rejects a subject that holds a lone surrogate, so such text is
    // matched as a repaired copy; the offsets hold for text because the repair keeps the length.
    if (unicode_ && has_lone_surrogate(text)) {
        state.repair.assign(text);
        repair_lone_surrogates(state.repair);
        subject = state.repair;
    }
    // The JIT fast path skips the library's argument checks, so the two it would make on offsets are made
    // here, with the library's own error numbers.
    if (start > subject.size()) throw_match_failed(PCRE2_ERROR_BADOFFSET);
    // Rejects a start that falls between the two halves of a valid pair.
    if (unicode_ && start > 0 && start < subject.size() && is_low_surrogate(subject[start]) &&
        is_high_surrogate(subject[start - 1])) {
        throw_match_failed(PCRE2_ERROR_BADUTFOFFSET);
    }

    // An empty subject points at a literal, for the same reason as the pattern in the constructor.
    const auto* units = reinterpret_cast<PCRE2_SPTR16>(subject.empty() ? u"" : subject.data());
    int result = PCRE2_ERROR_JIT_BADOPTION;
    if (use_jit_) result = pcre2_jit_match_16(code_, units, subject.size(), start, 0, state.data, nullptr);
    // result starts as PCRE2_ERROR_JIT_BADOPTION, so a rule without JIT always takes this branch;
    // a JIT run that reports a bad option or hits its stack limit is run again by the interpreter
    // on the same subject and start.
    if (!use_jit_ || result == PCRE2_ERROR_JIT_BADOPTION || result == PCRE2_ERROR_JIT_STACKLIMIT) {
        // Without PCRE2_NO_JIT the library would hand a JIT-compiled rule straight back to the JIT.
        result = pcre2_match_16(code_, units, subject.size(), start, PCRE2_NO_JIT, state.data, nullptr);
    }

    Match found;
    // A miss returns matched false with all-zero groups.
    if (result == PCRE2_ERROR_NOMATCH) return found;
    // PCRE2 returns 0 when more groups were set than the eight pairs hold, so that case throws
    // along with every negative error.
    if (result < 1) throw_match_failed(result);
    found.matched = true;
    // result counts pairs only up to the highest set group, so the pairs past it must be reset
    // here; unset groups below it already come back as PCRE2's unset value, which equals
    // Match::unset.
    for (auto& pair : found.groups) pair = {Match::unset, Match::unset};
    const PCRE2_SIZE* vector = pcre2_get_ovector_pointer_16(state.data);
    for (int i = 0; i < result; ++i) {
        found.groups[static_cast<std::size_t>(i)] = {vector[2 * i], vector[2 * i + 1]};
    }
    return found;
}

bool Rule::test(std::u16string_view text) const { return match(text, 0).matched; }

Match Rule::exec(std::u16string_view text, std::size_t start) const { return match(text, start); }

// "$" takes one digit only, so "$12" expands to group 1 followed by "2"; any other "$" is copied.
void expand_replacement(std::u16string& out, std::u16string_view replacement, const Match& match,
                        std::u16string_view text) {
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        const char16_t unit = replacement[i];
        if (unit == u'$' && i + 1 < replacement.size() && replacement[i + 1] >= u'1' && replacement[i + 1] <= u'8') {
            // "$8" names a group beyond the eight pairs a match holds, so it always expands to nothing.
            out += match.group(text, static_cast<std::size_t>(replacement[i + 1] - u'0'));
            ++i;
        } else {
            out.push_back(unit);
        }
    }
}

// E.g. "a-b" with rule "-" and replacement "+$0" gives "a+$0b", because "$0" is not expanded.
std::u16string replace_first(std::u16string_view text, const Rule& rule, std::u16string_view replacement) {
    const Match found = rule.match(text, 0);
    if (!found.matched) return std::u16string(text);
    const auto [start, end] = found.groups[0];
    std::u16string out(text.substr(0, start));
    expand_replacement(out, replacement, found, text);
    out += text.substr(end);
    return out;
}

namespace {

// JavaScript's replace with a global rule; an empty match copies the unit after it so the walk moves on.
template <typename Append>
std::u16string replace_each(std::u16string_view text, const Rule& rule, Append append) {
    // Traced with rule "x*" and replacement "R" over "ab": an empty match at 0 adds R and copies
    // "a", at 1 adds R and copies "b", and at 2 adds R; position becomes 3, so the walk ends with
    // "RaRbR".
    std::u16string out;
    std::size_t position = 0;
    while (true) {
        const Match found = rule.match(text, position);
        if (!found.matched) {
            if (position < text.size()) out += text.substr(position);
            break;
        }
        const auto [start, end] = found.groups[0];
        // start is never below position, because each search begins there.
        out += text.substr(position, start - position);
        append(out, found);
        position = end;
        if (start == end) {
            position = step_past(rule, text, start);
            if (start < text.size()) out += text.substr(start, position - start);
        }
        // A non-empty match ending at the text's end leaves position equal to its size, so one
        // more search can add a final empty match; with "b*" over "ab" the result is "RaRR".
        if (position > text.size()) break;
    }
    return out;
}

}  // namespace

std::u16string replace_all(std::u16string_view text, const Rule& rule, std::u16string_view replacement) {
    return replace_each(text, rule, [&](std::u16string& out, const Match& found) {
        expand_replacement(out, replacement, found, text);
    });
}

std::u16string replace_all_text(std::u16string_view text, const Rule& rule, std::u16string_view replacement) {
    return replace_each(text, rule, [&](std::u16string& out, const Match&) { out += replacement; });
}

std::vector<std::u16string> split(std::u16string_view text, const Rule& rule) {
    std::vector<std::u16string> parts;
    // An empty text yields one empty part, whatever the rule.
    if (text.empty()) {
        parts.emplace_back();
        return parts;
    }
    std::size_t part_start = 0;
    std::size_t search = 0;
    while (search < text.size()) {
        const Match found = rule.match(text, search);
        if (!found.matched) break;
        const auto [start, end] = found.groups[0];
        if (start != end) {
            parts.emplace_back(text.substr(part_start, start - part_start));
            part_start = end;
            search = end;
        } else {
            if (start >= text.size()) break;
            search = step_past(rule, text, start);
            if (start != part_start) {
                parts.emplace_back(text.substr(part_start, start - part_start));
                part_start = start;
            }
        }
    }
    // The rest after the last cut is always added, possibly empty: "a," split on "," gives "a" and
    // "".
    parts.emplace_back(text.substr(part_start));
    return parts;
}

}  // namespace pimlet::js_text
