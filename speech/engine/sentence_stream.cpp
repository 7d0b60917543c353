/*
 * Splits text into sentences and speaks each one in turn. For each sentence it conditions the main
 * model, clears the decoder state and runs latent_thread_main on a second thread; that thread's
 * 32-value latent frames arrive through a LatentQueue. The calling thread takes blocks of frames,
 * runs them through the stateful audio decoder and hands the audio to an AudioEmitter. The two
 * threads share only the queue: its mutex, its wake condition, and its stop, done and failure
 * fields. The generator is joined before failure or stop is read. A faded tail and a pause of zero
 * samples go between sentences, and set_emotion fills soura_shift_ from one row of the Soura
 * table.
 */
#include "speech/engine/sentence_stream.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "speech/engine/audio_emitter.h"
#include "speech/engine/latent_queue.h"
#include "speech/engine/pocket_tts.h"
#include "speech/engine/stateful_session.h"
#include "speech/engine/text_preparation.h"

namespace pimlet::pocket_tts {
namespace {

// The last character that is not a space, tab, line feed or carriage return; 0 when none.
char last_visible(std::string_view text) {
  // Scans back from the end so trailing whitespace is skipped; an empty or all-whitespace string
  // gives 0, which matches none of the punctuation tests.
  for (std::size_t i = text.size(); i > 0; --i) {
    const char c = text[i - 1];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
  }
  return 0;
}

bool ends_sentence(char c) { return c == '.' || c == '!' || c == '?'; }

constexpr std::size_t kLongPause = 6360, kShortPause = 3600;

}  // namespace

std::int32_t eos_allowance(std::string_view sentence, std::int32_t prepared, bool last) {
  const char c = last_visible(sentence);
  // A last sentence not ending in ',' keeps the prepared value whatever its punctuation, e.g. a
  // last "Hi" still gets prepared.
  if (last) return c == ',' ? 0 : prepared;
  return ends_sentence(c) ? prepared : 1;
}

std::size_t sentence_pause(std::string_view sentence) {
  return ends_sentence(last_visible(sentence)) ? kLongPause : kShortPause;
}

void PocketTTS::synthesize(const std::string& text, const std::string& voice, const FloatSink& sink,
                           std::int32_t max_frames) {
  const Tensor& embedding = voice_embedding(voice);
  stream_text(text, embedding, sink, max_frames);
}

void PocketTTS::stream_text(const std::string& text, const Tensor& voice, const FloatSink& sink,
                            std::int32_t max_frames) {
  std::vector<std::string> sentences = split_sentences(text);
  // When splitting yields nothing the whole text is tried as one sentence; prepare_text may still
  // empty it, and then nothing is spoken.
  if (sentences.empty()) sentences.push_back(text);
  // One buffer of the long pause serves both lengths, since sentence_pause never asks for more
  // than kLongPause samples.
  const std::vector<float> silence(kLongPause, 0.0f);
  // Kept across sentences: deliver_block may leave audio here, which is faded and pushed before
  // the next pause or after the loop.
  std::vector<float> tail;
  AudioEmitter emitter(config_, sink);

  for (std::size_t k = 0; k < sentences.size(); ++k) {
    const std::string& sentence = sentences[k];
    const bool last = k + 1 == sentences.size();
    const PreparedText prepared = prepare_text(sentence, config_.frames_after_eos);
    if (prepared.text.empty()) continue;
    emitter.reset();
    const std::int32_t allowance = eos_allowance(sentence, prepared.frames_after_eos, last);
    const Int64Tensor tokens = tokenize(prepared.text);
    GenerationContext context = condition(voice, tokens, max_frames, allowance);
    // The decoder starts each sentence from cleared state, while condition has already set up the
    // main model for this sentence.
    decoder_runner_->states().clear();

    LatentQueue queue;
    StageRecorder stages;
    // The thread holds stages, context and queue by reference; every way out of this iteration
    // joins it first, so they outlive it.
    std::thread generator([&] { latent_thread_main(stages, context, queue); });
    const auto stop_generation = [&] {
      {
        std::lock_guard lock(queue.mutex);
        queue.stop = true;
      }
      generator.join();
    };
    try {
      std::vector<float> block;
      std::vector<Ort::Value> inputs;
      auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
      for (;;) {
        // The first block uses first_chunk_frames until the emitter has emitted, then
        // chunk_frames; max keeps a zero or negative setting at one frame.
        const std::size_t wanted = static_cast<std::size_t>(
            std::max(1, emitter.emitted() ? config_.chunk_frames : config_.first_chunk_frames));
        std::size_t count = 0;
        bool last_block = false;
        {
          std::unique_lock lock(queue.mutex);
          queue.wake.wait(lock, [&] { return queue.frames.size() >= wanted || queue.done || queue.stop; });
          // A generator failure ends the loop here; it is rethrown on this thread after the join
          // below.
          if (queue.stop || queue.failure) break;
          // Once done, whatever is left is taken, e.g. 3 frames with wanted 8 gives count 3;
          // otherwise exactly wanted frames, which the wait made sure are queued.
          count = queue.done ? queue.frames.size() : wanted;
          // Frames are laid end to end, 32 floats each, so the block reads as a [1, count, 32]
          // tensor.
          block.resize(count * 32);
          for (std::size_t i = 0; i < count; ++i) {
            std::copy(queue.frames.front().begin(), queue.frames.front().end(), block.begin() + i * 32);
            queue.frames.pop_front();
          }
          // Tells deliver_block this is the sentence's final audio.
          last_block = queue.done && queue.frames.empty();
          if (count == 0 && queue.done) break;
        }
        if (count == 0) continue;
        const std::int64_t shape[3] = {1, static_cast<std::int64_t>(count), 32};
        inputs.clear();
        // The tensor wraps block's memory, so block must not change until run returns.
        inputs.push_back(Ort::Value::CreateTensor<float>(memory, block.data(), block.size(), shape, 3));
        auto outputs = decoder_runner_->run(inputs);
        if (outputs.empty()) throw std::runtime_error("Unexpected audio decoder output");
        const auto info = outputs[0].GetTensorTypeAndShapeInfo();
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
          throw std::runtime_error("Unexpected audio decoder output");
        }
        const std::size_t z = info.GetElementCount();
        // A false from delivery means the sink declined; stop is set under the lock so the
        // generator ends, and it is joined below.
        if (!deliver_block(outputs[0].GetTensorData<float>(), z, last_block, tail, emitter)) {
          std::lock_guard lock(queue.mutex);
          queue.stop = true;
          break;
        }
      }
    } catch (...) {
      // The generator is stopped and joined before rethrowing, since destroying a joinable
      // std::thread terminates the process.
      stop_generation();
      throw;
    }
    generator.join();
    if (queue.failure) std::rethrow_exception(queue.failure);
    // Only a declined block sets stop, so the rest of the text is dropped.
    if (queue.stop) return;
    if (!emitter.flush()) return;
    // The last sentence's tail is faded after the loop instead.
    if (last) break;
    if (!tail.empty()) {
      fade_out(tail);
      const bool ok = emitter.push(tail.data(), tail.size());
      tail.clear();
      if (!ok) return;
    }
    // The pause goes straight to the sink: after "Hello." it is 6,360 zero samples, after "Hello"
    // 3,600.
    if (!sink(silence.data(), sentence_pause(sentence))) return;
    emitter.restart_fade();
  }
  if (!tail.empty()) {
    fade_out(tail);
    (void)emitter.push(tail.data(), tail.size());
  }
}

void PocketTTS::set_emotion(const std::string& emotion, float intensity) {
  // A name's index here is its row in soura_vectors_, 1024 values per row.
  static constexpr std::array<const char*, 6> kNames = {"neutral", "angry", "disgust", "fear", "happy", "sad"};
  const std::string name = emotion.empty() ? "neutral" : emotion;
  const auto found = std::find_if(kNames.begin(), kNames.end(), [&](const char* n) { return name == n; });
  // isfinite rejects NaN and infinities, which would pass neither range test reliably.
  if (found == kNames.end() || !std::isfinite(intensity) || intensity < 0.0f || intensity > 1.2f) {
    throw std::invalid_argument("Invalid emotion or intensity (expected 0 to 1.2)");
  }
  // An intensity of 0 counts as neutral for any name, so it needs no --soura.
  const bool neutral = intensity == 0.0f || name == "neutral";
  if (!neutral && !config_.soura) throw std::invalid_argument("Emotion steering requires --soura");
  if (neutral) {
    soura_shift_.fill(0.0f);
    return;
  }
  const std::size_t row = static_cast<std::size_t>(found - kNames.begin());
  // e.g. "happy" is index 4, so shift[i] = soura_vectors_[4 * 1024 + i] * intensity.
  for (std::size_t i = 0; i < soura_shift_.size(); ++i)
    soura_shift_[i] = soura_vectors_.data[row * 1024 + i] * intensity;
}

}  // namespace pimlet::pocket_tts
