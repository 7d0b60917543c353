// Throughput of the JavaScript-compatible rules and lower-casing on short spoken utterances.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "text/js_rule.h"
#include "text/js_string.h"

namespace {

using namespace pimlet;

// 360 short utterances of the kind the companion hears, made from templates.
std::vector<std::u16string> make_corpus(bool non_ascii) {
    const std::vector<std::u16string> openers = {u"Hey Pimlet, ", u"okay ", u"", u"Um, ", u"Good dog! ", u"PIMLET "};
    const std::vector<std::u16string> bodies = {
        u"can you fetch the red ball",       u"go sit by the window please",
        u"what did I tell you yesterday",    u"no, stop barking at the mailman",
        u"look at this picture I drew",      u"who's a good boy",
        u"pick up the key and open the door", u"let's play a game",
        u"I'm feeling a bit sad today",       u"walk over to the blue robot",
        u"don't eat that",                    u"is it 3 o'clock yet?",
    };
    const std::vector<std::u16string> closers = {u"", u"?", u"!", u" now", u" okay?"};
    const std::vector<std::u16string> accents = {u" caf\u00C9", u" \u00DCBER", u" \u039A\u0391\u039B\u0397\u03A3\u03A0\u0395\u03A1\u0391"};
    std::vector<std::u16string> corpus;
    for (std::size_t b = 0; b < bodies.size(); ++b) {
        for (std::size_t o = 0; o < openers.size(); ++o) {
            for (std::size_t c = 0; c < closers.size(); ++c) {
                std::u16string line = openers[o] + bodies[b] + closers[c];
                if (non_ascii) line += accents[(b + o + c) % accents.size()];
                corpus.push_back(std::move(line));
            }
        }
    }
    return corpus;
}

const std::vector<std::u16string>& ascii_corpus() {
    static const std::vector<std::u16string> corpus = make_corpus(false);
    return corpus;
}

const std::vector<std::u16string>& mixed_corpus() {
    static const std::vector<std::u16string> corpus = make_corpus(true);
    return corpus;
}

// A dozen rules in the shape of the companion's word lists and command lexicons.
const std::vector<js_text::Rule>& typical_rules() {
    static const std::vector<js_text::Rule> rules = [] {
        const char16_t* sources[] = {
            u"\\b(good|clever|smart)\\s+(dog|boy|girl|pup)\\b",
            u"^\\s*(hey|hi|hello|okay|um)\\b[,!\\s]*",
            u"\\b(no|stop|don'?t|bad)\\b",
            u"\\b(fetch|get|pick\\s+up|grab)\\s+(the\\s+)?(\\w+\\s+)?(ball|key|stick|bone)\\b",
            u"\\b(go|walk|run)\\s+(over\\s+)?(to|by)\\s+the\\s+(\\w+)",
            u"\\b(sad|happy|tired|lonely|angry)\\b",
            u"\\?\\s*$",
            u"\\b(picture|drawing|photo|drew)\\b",
            u"\\b\\d{1,2}\\s*o'?clock\\b",
            u"\\b(yesterday|today|tomorrow)\\b",
            u"[!?.]+$",
            u"\\bpimlet\\b",
        };
        std::vector<js_text::Rule> built;
        for (const char16_t* source : sources) built.push_back(js_text::Rule::from_js(source, true));
        return built;
    }();
    return rules;
}

std::size_t units_of(const std::vector<std::u16string>& corpus) {
    std::size_t units = 0;
    for (const auto& line : corpus) units += line.size();
    return units;
}

void BM_RuleTest(benchmark::State& state) {
    const auto& corpus = ascii_corpus();
    const auto& rules = typical_rules();
    std::size_t hits = 0;
    for (auto _ : state) {
        for (const auto& line : corpus) {
            for (const auto& rule : rules) hits += rule.test(line) ? 1 : 0;
        }
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size() * rules.size()));
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * units_of(corpus) * rules.size() * sizeof(char16_t)));
}
BENCHMARK(BM_RuleTest)->ThreadRange(1, 4)->UseRealTime();

void BM_RuleReplaceAll(benchmark::State& state) {
    const auto& corpus = ascii_corpus();
    const auto& rules = typical_rules();
    std::size_t length = 0;
    for (auto _ : state) {
        for (const auto& line : corpus) {
            for (const auto& rule : rules) length += js_text::replace_all(line, rule, u"<$1>").size();
        }
    }
    benchmark::DoNotOptimize(length);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size() * rules.size()));
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * units_of(corpus) * rules.size() * sizeof(char16_t)));
}
BENCHMARK(BM_RuleReplaceAll);

void BM_RuleSplit(benchmark::State& state) {
    const auto& corpus = ascii_corpus();
    const js_text::Rule separators = js_text::Rule::from_js(u"[\\s,!?.]+", false);
    std::size_t parts = 0;
    for (auto _ : state) {
        for (const auto& line : corpus) parts += js_text::split(line, separators).size();
    }
    benchmark::DoNotOptimize(parts);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
}
BENCHMARK(BM_RuleSplit);

void lower_corpus(benchmark::State& state, const std::vector<std::u16string>& corpus) {
    std::size_t length = 0;
    for (auto _ : state) {
        for (const auto& line : corpus) length += js_text::lower(line).size();
    }
    benchmark::DoNotOptimize(length);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * units_of(corpus) * sizeof(char16_t)));
}

void BM_LowerAscii(benchmark::State& state) { lower_corpus(state, ascii_corpus()); }
BENCHMARK(BM_LowerAscii);

void BM_LowerNonAscii(benchmark::State& state) { lower_corpus(state, mixed_corpus()); }
BENCHMARK(BM_LowerNonAscii);

void BM_NumberToString(benchmark::State& state) {
    const double values[] = {0.1, 42, 1e21, 3.14159, -2.5e-9, 123456.789, 7.120236347223045e-307, 0.30000000000000004};
    std::size_t length = 0;
    for (auto _ : state) {
        for (const double value : values) length += js_text::number_to_string(value).size();
    }
    benchmark::DoNotOptimize(length);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * std::size(values)));
}
BENCHMARK(BM_NumberToString);

}  // namespace
