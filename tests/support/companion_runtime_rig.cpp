/*
 * Builds CompanionRuntimeProbe instances over one conversation made by the rig's ConversationRig.
 * Each probe's send records into sent, and its random returns the rig's draw. The probe holds a
 * raw conversation pointer, and its lambdas capture the rig, so every probe must go before the
 * rig.
 */
#include "tests/support/companion_runtime_rig.h"

#include <utility>

namespace pimlet::test {

CompanionRuntimeRig::CompanionRuntimeRig() : conversation(conversation_rig.build()) {}

CompanionRuntimeRig::~CompanionRuntimeRig() {
  // A jar reply left running would hold the conversation's shutdown until its deadline.
  if (conversation_rig.brain != nullptr) conversation_rig.brain->stop_running();
}

GameRuntime::Options CompanionRuntimeRig::options(std::string game_id) {
  GameRuntime::Options options;
  options.game_id = std::move(game_id);
  return options;
}

std::unique_ptr<CompanionRuntimeProbe> CompanionRuntimeRig::build(GameRuntime::Options options, double now,
                                                                  bool record) {
  GameRuntime::Deps deps;
  deps.conversation = conversation.get();
  // With record false, send is left unset.
  if (record) deps.send = [this](nlohmann::json message) { sent.push_back(std::move(message)); };
  // draw is read on every call, so a test can change it between draws.
  deps.random = [this] { return draw; };
  return std::make_unique<CompanionRuntimeProbe>(std::move(deps), std::move(options), now);
}

std::vector<std::string> CompanionRuntimeRig::types() const {
  std::vector<std::string> out;
  // A message without a type field counts as the empty type.
  for (const nlohmann::json& message : sent) out.push_back(message.value("type", ""));
  return out;
}

std::vector<nlohmann::json> of_type(const CompanionRuntimeRig& rig, const std::string& type) {
  std::vector<nlohmann::json> found;
  for (const nlohmann::json& message : rig.sent) {
    if (message.value("type", "") == type) found.push_back(message);
  }
  return found;
}

}  // namespace pimlet::test
