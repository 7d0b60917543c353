/*
 * Table-driven checks of two readers of an action result. normalise_action_status maps parsed JSON
 * to one of succeeded, started, in_progress, failed or cancelled. classify_action_failure maps it
 * to a failure class or an empty string. Each row's raw text is streamed into the failure message
 * so a failing row names itself.
 */
#include "life/action_status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;

TEST(ActionStatus, Normalised) {
  struct Case {
    const char* result;
    const char* expected;
  };
  // Rows show that a boolean terminal false overrides a finished status, while the string "false"
  // is ignored. Status words match regardless of case and outer blanks. A non-empty error or
  // errorMessage fails a finished status but not a running one. Non-objects and records with
  // nothing recognised fail. An empty or non-string status falls through to state and then phase.
  // A non-boolean succeeded fails.
  const Case cases[] = {
      {R"({"status":"done"})", "succeeded"},
      {R"({"status":"done","terminal":false})", "in_progress"},
      {R"({"status":"done","terminal":"false"})", "succeeded"},
      {R"({"status":"DONE"})", "succeeded"},
      {R"({"status":" Arrived "})", "succeeded"},
      {R"({"status":"accepted"})", "started"},
      {R"({"status":"accepted","terminal":false})", "in_progress"},
      {R"({"status":"running","error":"boom"})", "in_progress"},
      {R"({"status":"ok","error":"boom"})", "failed"},
      {R"({"status":"ok","error":"","errorMessage":"boom"})", "failed"},
      {R"({"status":"ok","errorText":0})", "succeeded"},
      {"{}", "failed"},
      {"[]", "failed"},
      {"null", "failed"},
      {R"({"terminal":true})", "succeeded"},
      {R"({"terminal":false})", "in_progress"},
      {R"({"succeeded":true})", "succeeded"},
      {R"({"succeeded":1})", "failed"},
      {R"({"succeeded":false,"status":"done"})", "failed"},
      {R"({"status":"flying"})", "in_progress"},
      {R"({"status":"cancelled","succeeded":true})", "cancelled"},
      {R"({"status":"timed_out"})", "failed"},
      {R"({"state":"completed"})", "succeeded"},
      {R"({"status":"","phase":"queued"})", "started"},
      {R"({"status":0,"state":null,"phase":"ABORT"})", "cancelled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalise_action_status(Json::parse(c.result)), c.expected) << c.result;
  }
}

TEST(ActionStatus, FailureClasses) {
  struct Case {
    const char* result;
    const char* expected;
  };
  // Only a cancel, in either spelling, with a boolean resumeWhenAvailable is a
  // player_command_conflict. reason is matched ignoring case, and failureReason is used when
  // reason is empty. The message is searched for unreachability and for "timed out", but
  // "timeouts" alone does not count. A timed_out status classifies with no message.
  const Case cases[] = {
      {R"({"status":"cancelled","resumeWhenAvailable":true})", "player_command_conflict"},
      {R"({"status":"Canceled","resumeWhenAvailable":true})", "player_command_conflict"},
      {R"({"status":"cancelled","resumeWhenAvailable":"true"})", ""},
      {R"({"status":"aborted","resumeWhenAvailable":true})", ""},
      {R"({"status":"cancelled","reason":"crime_risk"})", ""},
      {R"({"status":"failed","reason":"observed"})", "crime_risk"},
      {R"({"status":"failed","reason":"OBSERVED"})", "crime_risk"},
      {R"({"status":"failed","reason":"","failureReason":"guard_intervened"})", "crime_risk"},
      {R"({"status":"failed","failureReason":"no_route"})", ""},
      {R"({"status":"failed","reason":"path_blocked"})", "target_visible"},
      {R"({"status":"failed","reason":"bridge_timeout"})", "action_result_timeout"},
      {R"({"status":"failed","message":"Target Unreachable"})", "target_visible"},
      {R"({"status":"failed","message":"the dog can't reach it"})", "target_visible"},
      {R"({"status":"failed","message":"No route to the bowl"})", "target_visible"},
      {R"({"status":"timed_out"})", "action_result_timeout"},
      {R"({"status":"failed","message":"it TIMED OUT"})", "action_result_timeout"},
      {R"({"status":"failed","message":"too many timeouts"})", ""},
      {R"({"status":"failed"})", ""},
      {"7", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_action_failure(Json::parse(c.result)), c.expected) << c.result;
  }
}

}  // namespace
}  // namespace pimlet
