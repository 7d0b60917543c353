// Throughput of the JavaScript-compatible rules and lower-casing on short spoken utterances. After the
// benchmarks, node runs js_text_bench.js (beside this file) over the same inputs, and the program prints
// our time per item over node's for String(x), Number(s) and s.toLowerCase(). PIMLET_NODE names the
// node binary (default "node"); without node the ratios are left out.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "text/js_rule.h"
#include "text/js_string.h"

namespace {

using namespace pimlet;

// 360 short utterances of the kind the companion hears, made from templates.
std::vector<std::u16string> make_corpus(bool non_ascii) {
  // Twelve bodies, six openers and five closers give 12 × 6 × 5 = 360 lines; the empty opener and
  // closer let some lines begin or end with the body itself.
  const std::vector<std::u16string> openers = {u"Hey Pimlet, ", u"okay ", u"", u"Um, ", u"Good dog! ", u"PIMLET "};
  const std::vector<std::u16string> bodies = {
      u"can you fetch the red ball",
      u"go sit by the window please",
      u"what did I tell you yesterday",
      u"no, stop barking at the mailman",
      u"look at this picture I drew",
      u"who's a good boy",
      u"pick up the key and open the door",
      u"let's play a game",
      u"I'm feeling a bit sad today",
      u"walk over to the blue robot",
      u"don't eat that",
      u"is it 3 o'clock yet?",
  };
  const std::vector<std::u16string> closers = {u"", u"?", u"!", u" now", u" okay?"};
  const std::vector<std::u16string> accents = {u" caf\u00C9", u" \u00DCBER",
                                               u" \u039A\u0391\u039B\u0397\u03A3\u03A0\u0395\u03A1\u0391"};
  std::vector<std::u16string> corpus;
  for (std::size_t b = 0; b < bodies.size(); ++b) {
    for (std::size_t o = 0; o < openers.size(); ++o) {
      for (std::size_t c = 0; c < closers.size(); ++c) {
        std::u16string line = openers[o] + bodies[b] + closers[c];
        // The appended suffix rotates with (b + o + c) % 3 across the grid, so neighbouring lines
        // get different suffixes: b=0, o=0, c=0 takes the first and b=1, o=0, c=1 the third.
        if (non_ascii) line += accents[(b + o + c) % accents.size()];
        corpus.push_back(std::move(line));
      }
    }
  }
  return corpus;
}

const std::vector<std::u16string>& ascii_corpus() {
  // Built once on first use and only read afterwards, so threaded runs of BM_RuleTest share it,
  // and run_node later writes this same vector for node to read.
  static const std::vector<std::u16string> corpus = make_corpus(false);
  return corpus;
}

const std::vector<std::u16string>& mixed_corpus() {
  static const std::vector<std::u16string> corpus = make_corpus(true);
  return corpus;
}

// A dozen rules in the shape of the companion's word lists and command lexicons.
const std::vector<js_text::Rule>& typical_rules() {
  // The rules are compiled once in this lambda and reused by every benchmark, so compiling stays
  // out of the timed loops.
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

// Counts UTF-16 code units rather than characters; multiplied by sizeof(char16_t) this gives the
// bytes reported.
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
      // The hit count is kept only so the tests have an observable result for DoNotOptimize below.
      for (const auto& rule : rules) hits += rule.test(line) ? 1 : 0;
    }
  }
  benchmark::DoNotOptimize(hits);
  // Each iteration runs every rule on every line: 360 lines × 12 rules = 4320 tests.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size() * rules.size()));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * units_of(corpus) * rules.size() * sizeof(char16_t)));
}
// ThreadRange(1, 4) runs this at 1, 2 and 4 threads, each with its own hits counter over the
// shared read-only data, and UseRealTime reports wall time, not CPU time summed over threads.
BENCHMARK(BM_RuleTest)->ThreadRange(1, 4)->UseRealTime();

void BM_RuleReplaceAll(benchmark::State& state) {
  const auto& corpus = ascii_corpus();
  const auto& rules = typical_rules();
  std::size_t length = 0;
  for (auto _ : state) {
    for (const auto& line : corpus) {
      // The replacement text is a JavaScript replacement pattern, where $1 stands for the first
      // captured group; only the total output length is kept.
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
  // The separator rule is compiled once, before the timed loop.
  const js_text::Rule separators = js_text::Rule::from_js(u"[\\s,!?.]+", false);
  std::size_t parts = 0;
  for (auto _ : state) {
    for (const auto& line : corpus) parts += js_text::split(line, separators).size();
  }
  benchmark::DoNotOptimize(parts);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
}
BENCHMARK(BM_RuleSplit);

// Shared by both lowering benchmarks, so they differ only in the corpus they lower.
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

// More distinct values than V8 keeps in its cache of number strings, so node formats each one too:
// small integers, short decimals, any double, and a few awkward ones.
const std::vector<double>& number_values() {
  static const std::vector<double> values = [] {
    std::vector<double> made = {
        0.1, 42, 1e21, 3.14159, -2.5e-9, 123456.789, 7.120236347223045e-307, 0.30000000000000004};
    // A fixed seed makes the values the same on every run, and run_node writes these same values
    // for node.
    std::mt19937_64 random(42);
    // Generation starts at index 8 after the fixed values, so the first pass takes the default
    // case; after that the three cases rotate with the size: integers below 100000, thousandths
    // below 1000, and arbitrary doubles.
    while (made.size() < 40000) {
      const std::uint64_t bits = random();
      switch (made.size() % 3) {
        case 0:
          made.push_back(static_cast<double>(bits % 100000));
          break;
        case 1:
          made.push_back(static_cast<double>(bits % 1000000) / 1000.0);
          break;
        default:
          // Shifting out 11 bits leaves a 53-bit integer, which a double holds exactly, and the
          // exponent bits % 200 − 150 spans −150 to 49; bits % 200 == 0 scales by 2^−150.
          made.push_back(std::ldexp(static_cast<double>(bits >> 11), static_cast<int>(bits % 200) - 150));
          break;
      }
    }
    return made;
  }();
  return values;
}

// Numbers as the companion's settings, pages and game messages write them, and a few that are not.
const std::vector<std::u16string>& number_texts() {
  static const std::vector<std::u16string> texts = {
      u"42",   u"3.14159",  u"-2.5e-9", u" 17 ", u"0.30000000000000004", u"123456.789", u"1e21", u"0x1F", u"-0", u".5",
      u"12px", u"Infinity", u"",        u"0.8",
  };
  return texts;
}

void BM_NumberToString(benchmark::State& state) {
  const auto& values = number_values();
  std::size_t length = 0;
  for (auto _ : state) {
    for (const double value : values) length += js_text::number_to_string(value).size();
  }
  benchmark::DoNotOptimize(length);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_NumberToString);

void BM_ToNumber(benchmark::State& state) {
  const auto& texts = number_texts();
  double sum = 0;
  for (auto _ : state) {
    for (const auto& text : texts) {
      const double value = js_text::to_number(text);
      // NaN results are left out of the sum, since one NaN would make every later sum NaN.
      if (!std::isnan(value)) sum += value;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(BM_ToNumber);

// --- the node peer ---

void write_json_string(std::ostream& out, const std::u16string& text) {
  out << '"';
  for (const char16_t unit : text) {
    if (unit >= 0x20 && unit < 0x7F && unit != u'"' && unit != u'\\') {
      out << static_cast<char>(unit);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(unit));
      out << escaped;
    }
  }
  out << '"';
}

void write_json_strings(std::ostream& out, const std::vector<std::u16string>& texts) {
  out << '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out << ',';
    write_json_string(out, texts[i]);
  }
  out << ']';
}

// Node's nanoseconds per item, by benchmark name; empty when node could not run.
std::map<std::string, double> run_node() {
  // The script sits beside this source: found from the source path the compiler saw, or from the
  // program's place in build/<variant>/bench/ when the compiler cache made that path relative.
  std::filesystem::path script = std::filesystem::path(__FILE__).parent_path() / "js_text_bench.js";
  // The error_code overloads keep a missing /proc entry or script from throwing; on failure
  // program stays empty and the compiled-in path is kept.
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!std::filesystem::exists(script, error) && !program.empty()) {
    // From build/<variant>/bench/<program>, four parent_path steps reach the tree root: bench,
    // then the variant, then build, then the root, which holds bench/js_text_bench.js.
    script = program.parent_path().parent_path().parent_path().parent_path() / "bench" / "js_text_bench.js";
  }
  const std::filesystem::path inputs = std::filesystem::temp_directory_path() / "pimlet_js_text_bench.json";
  {
    // The stream is closed at the end of this block, so the file is complete before node reads it.
    std::ofstream out(inputs);
    out << "{\"numbers\":[";
    char buffer[40];
    for (std::size_t i = 0; i < number_values().size(); ++i) {
      // %.17g prints enough significant digits for each double to read back to the same value, and
      // the 40-byte buffer holds the comma, those digits, sign and exponent.
      std::snprintf(buffer, sizeof buffer, "%s%.17g", i == 0 ? "" : ",", number_values()[i]);
      out << buffer;
    }
    out << "],\"texts\":";
    write_json_strings(out, number_texts());
    out << ",\"ascii\":";
    write_json_strings(out, ascii_corpus());
    out << ",\"mixed\":";
    write_json_strings(out, mixed_corpus());
    out << "}\n";
  }
  const char* node = std::getenv("PIMLET_NODE");
  const std::string command =
      std::string(node != nullptr ? node : "node") + " '" + script.string() + "' '" + inputs.string() + "'";
  std::map<std::string, double> times;
  // Node's output is read as "name nanoseconds" pairs until one fails to parse; if popen fails,
  // times stays empty and main prints no ratios.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char name[64];
    double ns = 0;
    while (std::fscanf(pipe, "%63s %lf", name, &ns) == 2) times[name] = ns;
    pclose(pipe);
  }
  // The inputs file is removed whether or not node ran.
  std::filesystem::remove(inputs);
  return times;
}

// Keeps each benchmark's real time per iteration (the median when repeated) besides printing it.
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // A median replaces whatever time this name had; plain runs overwrite each other only until
      // a median arrives, and other aggregates such as mean or stddev are skipped. With three
      // repetitions, three plain runs are stored in turn and then the median replaces them.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      // Keyed by function name alone, so the thread variants of BM_RuleTest overwrite each other;
      // the ratio table reads none of them.
      const std::string name = run.run_name.function_name;
      if (median || !medians_.count(name)) {
        // The adjusted time is in the run's own unit; dividing by that unit's multiplier gives
        // seconds and × 1e9 gives nanoseconds, so 250 in microseconds becomes 250 × 1e9 / 1e6 =
        // 250000 ns.
        times_[name] = run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        if (median) medians_[name] = true;
      }
    }
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;  // ns per iteration
  // Names whose median is already stored, so later plain runs cannot overwrite it.
  std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Node runs only after every native benchmark has finished, so the two never compete for the
  // machine.
  const auto node = run_node();
  if (node.empty()) {
    std::printf("\nnode did not run (set PIMLET_NODE to its path); no ratios\n");
    return 0;
  }
  const struct {
    const char* ours;
    const char* peer;
    const char* what;
    std::size_t items;
  } rows[] = {
      {"BM_NumberToString", "number_to_string", "String(x)", number_values().size()},
      {"BM_ToNumber", "to_number", "Number(s)", number_texts().size()},
      {"BM_LowerAscii", "lower_ascii", "s.toLowerCase() ASCII", ascii_corpus().size()},
      {"BM_LowerNonAscii", "lower_mixed", "s.toLowerCase() mixed", mixed_corpus().size()},
  };
  std::printf("\n%-24s %12s %12s %8s\n", "per item", "ours ns", "node ns", "ratio");
  for (const auto& row : rows) {
    const auto ours = reporter.times().find(row.ours);
    const auto peer = node.find(row.peer);
    if (ours == reporter.times().end() || peer == node.end()) continue;
    // Our stored time is per iteration over the whole input, so it is divided by the item count;
    // node already reports per item. BM_ToNumber at 140 ns per iteration over 14 texts is 10 ns
    // per item.
    const double ours_ns = ours->second / static_cast<double>(row.items);
    // A ratio above 1 means our implementation took longer per item than node.
    std::printf("%-24s %12.1f %12.1f %7.2fx\n", row.what, ours_ns, peer->second, ours_ns / peer->second);
  }
  return 0;
}
