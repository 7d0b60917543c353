// The final parse of a jar reply: the last feed, the plan from the action section, the human's direct
// command or a forced "no action", and the closing reply events.

#include <algorithm>
#include <utility>

#include "conversation/reply_pipeline.h"
#include "conversation/reply_plan.h"
#include "conversation/reply_rules.h"

namespace pimlet {

namespace {

// What the refusal test of the plan repairs reads at most.
constexpr std::size_t action_speech_units = 65536;

ResponseItem event(std::uint32_t kind, std::uint64_t reply_id) {
  ResponseItem item;
  item.kind = kind;
  item.reply_id = reply_id;
  return item;
}

ReplyPlan actions_only(const ReplyPlan& plan) {
  ReplyPlan actions;
  actions.first = plan.first;
  actions.rest = plan.rest;
  return actions;
}

}  // namespace

void ReplyPipeline::parse_reply_into(std::vector<ResponseItem>& out) {
  final_parsed_ = true;
  std::u16string delta;
  if (!stream_.closed) {
    delta = stream_.feed(true);
    stream_.closed = 1;
  }

  std::optional<ReplyPlan> plan;
  if (stream_.section) plan = build_plan(*stream_.section);
  const bool forced = request_.no_actions != 0 || request_.kind == 5;
  if (forced) {
    plan.emplace();
    plan->first.code = u"N";
  } else {
    const std::u16string spoken = stream_.display_trimmed();
    // The input limit bounds the reply as delivered; cleaning may lengthen it ("bull**" grows back into
    // its word), and that must not refuse a reply that was within its limits. Only the refusal test
    // reads the spoken text, so its first 65,536 units are enough.
    const std::u16string_view spoken_view =
        std::u16string_view(spoken).substr(0, std::min(spoken.size(), action_speech_units));
    plan = resolve_plan(plan, direct_command_,
                        allow_commands_ ? std::u16string_view(request_.text) : std::u16string_view(), spoken_view);
  }

  speech_step(delta, out);

  if (stream_.actions_invalid && !direct_command_ && !forced) {
    ResponseItem error = event(ResponseItem::plan_error, reply_id_);
    error.text = reply_rules::text(21);
    out.push_back(std::move(error));
  }
  if (plan) {
    if (plan->first.code == u"C") {
      out.push_back(event(ResponseItem::stop, reply_id_));
    } else {
      ResponseItem wants = event(ResponseItem::wants_found, reply_id_);
      // Forced plans and direct commands carry no want; a want that repeats the plan is no want.
      if (!forced && !direct_command_ && !stream_.wants.empty()) {
        const ReplyWant& want = stream_.wants.front();
        bool repeats = false;
        if (plan->rest) {
          for (const ReplyAction& action : *plan->rest) repeats = repeats || want_repeats_action(want, action);
        } else {
          repeats = want_repeats_action(want, plan->first);
        }
        if (!repeats) wants.wants.push_back(want);
      }
      out.push_back(std::move(wants));
    }
    ResponseItem planned = event(ResponseItem::plan_found, reply_id_);
    planned.plan = *plan;
    planned.flag = request_.text.empty() ? 0 : 1;
    out.push_back(std::move(planned));
    ResponseItem act = event(ResponseItem::act, reply_id_);
    act.plan = actions_only(*plan);
    out.push_back(std::move(act));
  }

  cut_segments(true, out);

  ResponseItem final_text = event(ResponseItem::final_text, reply_id_);
  if (plan) final_text.plan = actions_only(*plan);
  if (!request_.speechless) final_text.text = stream_.display_trimmed();
  out.push_back(std::move(final_text));
}

}  // namespace pimlet
