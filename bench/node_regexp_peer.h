/*
 * Runs the same regular-expression workload under node for comparison. The patterns, texts and
 * pass counts are written as JSON, together with a short node script, into a fresh temporary
 * directory. node is launched through the shell and writes nanoseconds per pass and hits per pass
 * to a result file, which is read back before the directory is deleted. Hits are reset after the
 * warm-up passes, so the reported hit count covers timed passes only, averaged per pass.
 */
#pragma once

// node's RegExp over the same patterns and texts: the peer of the native rule benchmarks.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pimlet::bench {

// Both values are per timed pass, as written by the script.
struct NodeRegexpRun {
  double ns_per_pass = 0;
  double hits_per_pass = 0;
};

// Tests every pattern on every text, `passes` times after `warmups` untimed passes; nothing when node
// is missing or fails.
inline std::optional<NodeRegexpRun> run_node_regexp(const std::vector<std::string>& sources,
                                                    const std::vector<std::string>& texts, int passes, int warmups) {
  // The script takes the input JSON path as argv[2] and the result path as argv[3].
  constexpr const char* script = R"(
const fs = require('fs');
const { sources, corpus, passes, warmups } = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const rules = sources.map((source) => new RegExp(source));
let hits = 0;
const pass = () => { for (const text of corpus) for (const rule of rules) if (rule.test(text)) ++hits; };
for (let i = 0; i < warmups; ++i) pass();
hits = 0;
const start = process.hrtime.bigint();
for (let i = 0; i < passes; ++i) pass();
const ns = Number(process.hrtime.bigint() - start) / passes;
fs.writeFileSync(process.argv[3], `${ns} ${hits / passes}`);
)";
  namespace fs = std::filesystem;
  // A random suffix gives each run its own directory.
  const fs::path dir = fs::temp_directory_path() / ("pimlet-node-peer-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  nlohmann::json input;
  input["sources"] = sources;
  input["corpus"] = texts;
  input["passes"] = passes;
  input["warmups"] = warmups;
  std::ofstream(dir / "input.json") << input.dump();
  std::ofstream(dir / "peer.js") << script;
  // Each path is wrapped in single quotes so spaces in the temporary path survive the shell.
  const std::string command = "node '" + (dir / "peer.js").string() + "' '" + (dir / "input.json").string() + "' '" +
                              (dir / "result.txt").string() + "'";
  NodeRegexpRun run;
  // The run counts only when node exits with 0 and both numbers parse. Short-circuiting means the
  // result file is not read after a failed run.
  const bool ran = std::system(command.c_str()) == 0 &&
                   static_cast<bool>(std::ifstream(dir / "result.txt") >> run.ns_per_pass >> run.hits_per_pass);
  // The directory is removed whether or not the run succeeded.
  fs::remove_all(dir);
  if (!ran) return std::nullopt;
  return run;
}

}  // namespace pimlet::bench
