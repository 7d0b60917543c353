/*
 * Compiles a fixed table of PCRE2 patterns, in UTF mode and caseless where the table says so, into
 * NativeRule objects that each own their compiled code. find reports the first match from a byte
 * offset with up to four groups, and strip removes every match and keeps the rest. The shared
 * rules come from native_rules_built_from with stored_pattern, and build_native_rules compiles
 * another pattern source with the table's case flags. The by-number helpers look a rule up in the
 * shared list.
 */
#include "text/native_rules.h"

// Must be defined before pcre2.h is included so that the 8-bit names, and so UTF-8 subjects, are
// selected.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

#include "text/stage_words.h"
#include "text/thread_match_data.h"

namespace pimlet {

namespace {

// One table entry: the pattern text, whether it compiles with PCRE2_CASELESS, and a note on where
// the rule is used.
struct NativeRuleRow {
    const char* pattern;
    bool caseless;
    const char* role;
};

// No rule that is stripped (0, 1, 3, 4, 8, 9, 11, 13) may match the empty string, rule 2 has a first
// group that is empty and stands at the start of its match (so "up to the end of group 1" and "before the
// match" cut at the same place), and rule 7 has three groups.
const std::array<NativeRuleRow, native_rule_count> rule_table = {{
    // 0
    {R"(^[\s\x{feff}\x{200b}]+)", true, "leading white space of a reply; stripped before and after rule 1"},
    // 1
    {R"(^(?:\*\*|__)?(?:pimlet|assistant|model|dog|reply|response)(?:\*\*|__)?[ \t]*+(?:\([^)\n]{0,24}\))?[ \t]*+:(?:\*\*|__)?|^(?:model|assistant)[ \t]*+\n)",
     true, "a speaker label or header at the start of a reply; stripped between two strips of rule 0"},
    // 2
    {R"(()(?:\n[ \t]*(?:\*\*|__)?(?:human|user)(?:\*\*|__)?[ \t]*(?::|\n)|<\|turn>|<start_of_turn>))", true,
     "the model starts writing the human's turn: the reply is cut before it (group 1 is empty at the start of "
     "the match) and generation ends; a bare \"Human\" at the end waits for the next token so a sentence "
     "that merely begins with the word goes on"},
    // 3
    {R"((?<![ \t])[ \t]*+\*{1,2}[ \t]*+)" PIMLET_STAGE_WORDS R"(\b[^*\n]{0,80}\*{1,2})", true,
     "a stage direction between asterisks, with the blanks before it; stripped for the history"},
    // 4
    {R"(\*{2,}|`{3,}[a-z]*)", true, "leftover bold or code-fence markup; stripped for the history after rule 3"},
    // 5
    {R"((?:^|\n)[ \t]*(?:ACT|WANT)[ \t]*:)", false,
     "start of the action section; the history cleaning leaves the text from here on untouched"},
    // 6
    {R"(^)" PIMLET_STAGE_WORDS R"(\b)", true, "a span's text that is a stage direction (tested on group 2 of rule 7)"},
    // 7
    {R"((?<![\p{L}\p{N}_*])(\*+)(?=[^\s*])([^*\n]*)(\*+|))", false,
     "an asterisk span: group 1 opens it, group 2 is its text, group 3 closes it (empty when unclosed)"},
    // 8
    {R"((?<![ \t])[ \t]*+(?:\.{3}|\x{2026})?[ \t]*+\(interrupted\)|(?<![ \t])[ \t]*+(?:\.{3}|\x{2026})[ \t]*+\z)", true,
     "the interruption mark; stripped by the blank test before and after rule 11"},
    // 9
    {R"(\bSAY[ \t]*:|\(silence\))", true, "reply format labels that carry no speech; stripped after rule 8"},
    // 10
    {R"((?:^|\n)[ \t]*(?:ACT[ \t]*:[ \t]*(?!N[ \t]*(?::|\n|\z))[A-Za-z]|WANT[ \t]*:[ \t]*[A-Za-z]))", false,
     "an action other than N, or a want: the reply has something to deliver"},
    // 11
    {R"(^[ \t]*+[\x{2460}-\x{2473}]?[ \t]*+(?:neutral|plain|annoyed|angry|happy|excited|playful|teasing|gentle|reassuring|quiet)\b[ \t]*:?|(?:^|\n)[ \t]*ACT[ \t]*:[ \t]*N\b[^\n]*)",
     true, "a leading mood or style word and the no-action line; stripped when rule 10 did not match"},
    // 12
    {R"([\p{L}\p{Nd}])", false, "a letter or digit: something left to say"},
    // 13
    // The bracketed forms cover every added token of the Gemma vocabulary, the quote token <|"|> of its
    // tool-call syntax included: typed text that spells one must never reach the model as a control token.
    {R"(^\s+|(?<!\s)\s++\z|<(?:bos|eos|pad|unk|mask|start_of_turn|end_of_turn|start_of_image|end_of_image)>|<\|(?:[a-z_]+|")\|?>|<[a-z_]+\|>)",
     false,
     "special-token text and white space at either end; stripped from nearly every text that enters or "
     "leaves the model"},
    // 14
    {R"(^[\x{2460}-\x{2465}])", true, "the reply opened with its delivery token (selects the ban mask)"},
    // 15
    {R"(<\|?(?:turn|end_of_turn|start_of_turn|eos)\|?>|</s>|(?:^|\n)[ \t]*(?:user|model)[ \t]*\n)", true,
     "leaked turn structure: generation ends"},
    // 16
    {R"([\x{2460}-\x{2465}][^\x{2460}-\x{2465}]*\n[ \t]*[\x{2460}-\x{2465}])", false,
     "a second delivery token opens a new line: the model started another reply, generation ends"},
}};

// Every lookup by number passes through here, so a number outside the table throws before anything
// is compiled or read.
const NativeRuleRow& row(int number) {
    if (number < 0 || number >= native_rule_count) throw std::out_of_range("Native rule number out of range");
    return rule_table[static_cast<std::size_t>(number)];
}

std::string_view stored_pattern(int number) { return row(number).pattern; }

}  // namespace

NativeRule::NativeRule(int number) : NativeRule(number, stored_pattern(number), row(number).caseless) {}

// The pattern's length is passed, so the view needs no terminating zero; on failure only the rule
// number reaches the message, and free_code_ is set only once code_ holds compiled code.
NativeRule::NativeRule(int number, std::string_view pattern, bool caseless) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    const uint32_t options = PCRE2_UTF | (caseless ? PCRE2_CASELESS : 0u);
    code_ =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr);
    if (code_ == nullptr) throw std::runtime_error("Native rule compilation failed: " + std::to_string(number));
    free_code_ = &pcre2_code_free;
}

NativeRule::NativeRule(NativeRule&& other) noexcept
    : free_code_(std::exchange(other.free_code_, nullptr)), code_(std::exchange(other.code_, nullptr)) {}

// The self-move check keeps a rule from freeing the code it is about to take back from itself; the
// other side is left with null pointers, so its destructor frees nothing.
NativeRule& NativeRule::operator=(NativeRule&& other) noexcept {
    if (this != &other) {
        if (free_code_ != nullptr && code_ != nullptr) free_code_(code_);
        free_code_ = std::exchange(other.free_code_, nullptr);
        code_ = std::exchange(other.code_, nullptr);
    }
    return *this;
}

NativeRule::~NativeRule() {
    if (free_code_ != nullptr && code_ != nullptr) free_code_(code_);
}

NativeMatch NativeRule::find(std::string_view text, std::size_t start) const {
    pcre2_match_data* data = thread_match_data();
    static const char empty[] = "";
    // An empty view may carry a null data pointer, so pcre2_match is given a static empty string
    // instead and never receives a null subject.
    const char* subject = text.empty() ? empty : text.data();
    // The whole text is passed with start as a byte offset, so lookbehinds such as those of rules
    // 3 and 8 still see the characters before start.
    const int result = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject), text.size(), start, 0, data, nullptr);
    NativeMatch match;
    if (result == PCRE2_ERROR_NOMATCH) return match;
    // 0 means a group numbered 4 or higher took part and did not fit.
    if (result < 1) throw std::runtime_error("Native rule match failed: " + std::to_string(result));
    match.matched = true;
    const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data);
    // pcre2_match returns one more than the highest group that took part; only groups 0 to 3 are
    // copied, enough for the three groups of rule 7.
    const int pairs = result < 4 ? result : 4;
    for (int i = 0; i < pairs; ++i) match.groups[static_cast<std::size_t>(i)] = {vector[2 * i], vector[2 * i + 1]};
    return match;
}

// Copies the text between matches, each search starting where the previous match ended: rule 4 on
// "a**b**" matches [1,3) and [4,6) and gives "ab".
std::string NativeRule::strip(std::string_view text) const {
    std::string result;
    std::size_t piece = 0;
    NativeMatch match = find(text, 0);
    while (match.matched) {
        const auto [start, end] = match.groups[0];
        // An empty match would be found again at the same offset forever, so it throws instead.
        if (start == end) throw std::logic_error("Empty replacement rule");
        result.append(text.substr(piece, start - piece));
        piece = end;
        match = find(text, end);
    }
    result.append(text.substr(piece));
    return result;
}

std::string_view native_rule_pattern(int number) { return stored_pattern(number); }

bool native_rule_caseless(int number) { return row(number).caseless; }

// Patterns come from the given function while the case flag always comes from the table; reserving
// first lets each rule be built in place.
std::vector<NativeRule> build_native_rules(std::string_view (*pattern)(int number)) {
    std::vector<NativeRule> rules;
    rules.reserve(native_rule_count);
    for (int number = 0; number < native_rule_count; ++number) {
        rules.emplace_back(number, pattern(number), row(number).caseless);
    }
    return rules;
}

const std::vector<NativeRule>& native_rules() { return native_rules_built_from<&stored_pattern>(); }

// at throws std::out_of_range for a number outside the list.
NativeMatch find_native_rule(int number, std::string_view text, std::size_t start) {
    const std::vector<NativeRule>& rules = native_rules();
    return rules.at(static_cast<std::size_t>(number)).find(text, start);
}

std::string strip_native_rule(int number, std::string_view text) {
    const std::vector<NativeRule>& rules = native_rules();
    return rules.at(static_cast<std::size_t>(number)).strip(text);
}

std::string strip_native_rule_13(std::string_view text) { return strip_native_rule(13, text); }

}  // namespace pimlet
