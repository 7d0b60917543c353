#pragma once

// The companion's life in the jar: his wants, what he has sensed, the events already learned from and
// the dispositions he has formed, beside the world the page reports and what is derived from it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace pimlet {

struct LifeStateHooks {
  // Wall-clock milliseconds since 1970; empty means every time read is 0.
  std::function<double()> clock;
  // A fresh unique id for a new want.
  std::function<std::string()> make_id;
};

struct Want {
  std::string id;
  std::string code;
  std::string target;
  std::string trigger;
  std::string status;
  std::string source;
  double created = 0;
  double expires = 0;
  std::int32_t ready = 0;
  std::int32_t attempts = 0;
  double retry_at = 0;
  std::optional<std::string> request;
  std::string reason;
  nlohmann::ordered_json engine = nlohmann::ordered_json::object();
  // Creation order among rows with equal times; never stored.
  std::uint64_t seq = 0;
};

struct Encounter {
  std::string target;
  std::string sense;
  double first_at = 0;
  double last_at = 0;
  std::string source;
  std::uint64_t seq = 0;
};

struct EvidenceEntry {
  std::string id;
  double at = 0;
  std::uint64_t seq = 0;
};

struct LastEvent {
  std::string kind;
  std::string id;
  double at = 0;
};

// A disposition under its key; the store never holds two equal keys.
using DispositionEntry = std::pair<std::string, nlohmann::ordered_json>;

class LifeState {
 public:
  explicit LifeState(LifeStateHooks hooks);

  // Milliseconds since 1970 from the clock hook; 0 without one.
  double now() const;
  // The seq of a row created now; every want, encounter and evidence row takes one, in creation order.
  std::uint64_t take_seq() { return next_seq++; }

  // Normalises a raw disposition record and merges it into the stored one of the same key, or appends
  // it; the store keeps at most max_dispositions, dropping the weakest.
  void upsert_disposition(const nlohmann::ordered_json& raw);
  const DispositionEntry* find_disposition(std::string_view key) const;

  static constexpr std::size_t max_dispositions = 32;

  std::function<double()> clock;
  std::function<std::string()> make_id;
  std::vector<Want> wants;
  std::vector<Encounter> encounters;
  std::vector<EvidenceEntry> evidence;
  std::vector<DispositionEntry> dispositions;
  nlohmann::ordered_json world;
  std::optional<LastEvent> last_event;
  std::string last_encounter_target;
  std::vector<nlohmann::ordered_json> knowledge;
  std::uint64_t next_seq = 1;
};

}  // namespace pimlet
