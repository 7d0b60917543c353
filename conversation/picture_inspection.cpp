// Picture inspection: each stored picture goes once through the brain's vision pass, one at a time and
// only while nothing else needs the brain, the picture on the easel first.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "conversation/conversation_text.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

constexpr double kAttemptDelayMs = 100;
constexpr std::size_t kErrorBytes = 180;
constexpr std::size_t kSummaryUnits = 120;
constexpr std::size_t kDescriptionUnits = 4000;
constexpr std::u16string_view kNoDescription = u"No visual description was returned.";
constexpr std::string_view kGuidPrefix = "summoning:";

// The brain's message cut to 180 bytes. A cut inside a character goes back to the character's start,
// so a long message never leaves the picture without a result.
std::u16string error_text(std::string_view message) {
  if (message.size() > kErrorBytes) {
    std::size_t end = kErrorBytes;
    while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
    message = message.substr(0, end);
  }
  return js_text::utf8_to_utf16(message);
}

std::u16string cut_units(std::u16string text, std::size_t units) {
  if (text.size() > units) text.resize(units);
  return text;
}

}  // namespace

void Conversation::request_tick(double now) {
  if (pictures_paused_ || picture_inspection_ || picture_tick_ >= 0) return;
  picture_tick_ = now + kAttemptDelayMs;
}

void Conversation::cancel_picture_inspection() {
  if (picture_inspection_) brain_->interrupt_background();
}

void Conversation::inspect_next_picture(double now) {
  if (picture_tick_ < 0 || now < picture_tick_) return;
  picture_tick_ = -1;
  if (pictures_paused_ || picture_inspection_) return;

  const StoredPicture* chosen = nullptr;
  for (const StoredPicture& row : pictures_.rows()) {
    if (row.status != "pending") continue;
    if (chosen == nullptr) chosen = &row;
    if (row.displayed) {
      chosen = &row;
      break;
    }
  }
  if (chosen == nullptr) return;

  // A continuation counts from the moment its quiet time starts until its pass has answered.
  const bool continuation_pending = continuation_ticket_ != 0 || (continuation_ && continuation_->time >= 0);
  const bool idle = brain_->loaded() && install_ticket_ == 0 && jar_visible_ && jar_mode_ && !voice_turn_open_ &&
                    !page_playing_ && !active_reply_ && !pending_turn_ && !continuation_pending &&
                    !appraisal_->awaiting() && !contemplating_ && now - settle_time_ > kAttemptDelayMs;
  if (!idle) {
    request_tick(now);
    return;
  }

  const std::string id = chosen->id;
  const std::string bytes = config_.data_dir.empty() ? std::string() : read_text_file(picture_file_path(chosen->seq));
  if (bytes.empty()) {
    pictures_.set_inspection(id, "failed", std::nullopt, std::nullopt, u"Picture bytes are missing");
    save_images();
    send_images(now);
    request_tick(now);
    return;
  }

  pictures_.set_inspection(id, "inspecting", std::nullopt, std::nullopt, u"");
  std::uint64_t ticket = 0;
  try {
    ticket = brain_->inspect_picture(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  } catch (...) {
    // The picture must not stay "inspecting" with no task behind it.
    pictures_.set_inspection(id, "pending", std::nullopt, std::nullopt, u"");
    throw;
  }
  if (ticket == 0) {
    // Refused (queue full or closed): the page never sees "inspecting".
    pictures_.set_inspection(id, "pending", std::nullopt, std::nullopt, u"");
    request_tick(now);
    return;
  }
  picture_inspection_ = PictureInspection{id, ticket};
  save_images();
  send_images(now);
}

void Conversation::apply_picture_inspection(const brain::TaskResult& result, double now) {
  const std::string id = picture_inspection_ ? picture_inspection_->id : std::string();
  picture_inspection_.reset();

  if (pictures_.find(id) != nullptr) {
    const llama::PictureResult& picture = result.picture;
    if (!result.error.empty()) {
      pictures_.set_inspection(id, "failed", std::nullopt, std::nullopt, error_text(result.error));
    } else if (picture.busy || picture.cancelled) {
      pictures_.set_inspection(id, "pending", std::nullopt, std::nullopt, u"");
    } else if (!picture.error.empty()) {
      pictures_.set_inspection(id, "failed", std::nullopt, std::nullopt, error_text(picture.error));
    } else {
      std::optional<std::u16string> summary;
      std::optional<std::u16string> description;
      try {
        // Both must be valid UTF-8: a text the page would show with replacement marks is no description.
        summary = std::u16string(js_text::trim_view(collapse_js_whitespace(utf8_to_utf16(picture.summary))));
        description = utf8_to_utf16(picture.description);
      } catch (const std::invalid_argument&) {
        summary.reset();
      }
      if (!summary || summary->empty() || js_text::trim_view(*description).empty()) {
        pictures_.set_inspection(id, "failed", std::nullopt, std::nullopt, kNoDescription);
      } else {
        const std::u16string stored = cut_units(std::move(*summary), kSummaryUnits);
        pictures_.set_inspection(id, "ready", stored, cut_units(std::move(*description), kDescriptionUnits), u"");
        const std::string stored8 = js_text::utf16_to_utf8(stored);
        nlohmann::json message = nlohmann::json::object();
        message["type"] = "brain_image";
        message["id"] = id;
        message["ms"] = result.elapsed_ms;
        message["summary"] = stored8;
        send(std::move(message), now);

        const StoredPicture* row = pictures_.find(id);
        if (row != nullptr && row->displayed) {
          std::string guid = new_guid_string();
          if (guid.starts_with(kGuidPrefix)) guid.erase(0, kGuidPrefix.size());
          JarEvent event;
          event.id = js_text::utf8_to_utf16(guid);
          event.kind = u"image.ready";
          event.target = js_text::utf8_to_utf16(id);
          event.summary = u"The human shared " + *event.target + u": " + stored + u". Its visual observations are available.";
          handle_jar_event(std::move(event), now);
        }
      }
    }
    save_images();
  }
  send_images(now);
  request_tick(now);
}

}  // namespace pimlet
