/*
 * Sets up a LifeState from its hooks, with an empty nearby-object list, and reads its clock.
 */
#include "life/life_state.h"

namespace pimlet {

LifeState::LifeState(LifeStateHooks hooks)
    : clock(std::move(hooks.clock)),
      make_id(std::move(hooks.make_id)),
      world({{"objects", {{"nearby", nlohmann::ordered_json::array()}}}}) {}

double LifeState::now() const { return clock ? clock() : 0; }

}  // namespace pimlet
