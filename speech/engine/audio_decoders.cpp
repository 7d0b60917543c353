// The miniaudio implementation is compiled here once, with only its decoders.
#define MA_NO_DEVICE_IO
#define MA_NO_RESOURCE_MANAGER
#define MA_NO_NODE_GRAPH
#define MA_NO_ENGINE
#define MA_NO_GENERATION
#define MA_NO_ENCODING
#define MA_NO_THREADING
#define MA_NO_RUNTIME_LINKING
#define MINIAUDIO_IMPLEMENTATION
#include <miniaudio.h>

#include "speech/engine/audio_decoders.h"

#include <cstdio>

namespace pimlet::pocket_tts {
namespace {

// The stream callbacks the WAV and FLAC decoders read through.
std::size_t read_stream(void* user, void* out, std::size_t bytes) {
  // fread with an element size of 1 returns the number of bytes actually read, so a short read at
  // end of file passes through as a smaller count.
  return std::fread(out, 1, bytes, static_cast<std::FILE*>(user));
}

// Maps the decoder's seek origin 0 to SEEK_SET and 1 to SEEK_CUR; any other value becomes
// SEEK_END.
int origin_of(int from) { return from == 0 ? SEEK_SET : from == 1 ? SEEK_CUR : SEEK_END; }

ma_bool32 seek_wav(void* user, int offset, ma_dr_wav_seek_origin origin) {
  return std::fseek(static_cast<std::FILE*>(user), offset, origin_of(static_cast<int>(origin))) == 0;
}
ma_bool32 seek_flac(void* user, int offset, ma_dr_flac_seek_origin origin) {
  return std::fseek(static_cast<std::FILE*>(user), offset, origin_of(static_cast<int>(origin))) == 0;
}
ma_bool32 tell_stream(void* user, ma_int64* cursor) {
  // ftell reports failure with a negative value, and the check turns that into a failed tell
  // instead of a bogus cursor.
  const long at = std::ftell(static_cast<std::FILE*>(user));
  if (at < 0) return MA_FALSE;
  *cursor = at;
  return MA_TRUE;
}

// Frames arrive interleaved, so channel c of frame i sits at i * channels + c. For example, a
// stereo frame (0.4, 0.2) becomes 0.3. resize replaces whatever out.samples held before.
void mix(const float* frames, unsigned channels, ma_uint64 count, MonoAudio& out) {
  out.samples.resize(static_cast<std::size_t>(count));
  const float divisor = static_cast<float>(channels);
  for (ma_uint64 i = 0; i < count; ++i) {
    float sum = 0.0f;
    for (unsigned c = 0; c < channels; ++c) sum += frames[i * channels + c];
    out.samples[static_cast<std::size_t>(i)] = sum / divisor;
  }
}

}  // namespace

bool decode_mono(const std::string& path, AudioFormat format, MonoAudio& out) {
  unsigned channels = 0, rate = 0;
  ma_uint64 frames = 0;
  float* pcm = nullptr;
  if (format == AudioFormat::mp3) {
    ma_dr_mp3_config config{};
    // The MP3 decoder opens the path itself and reports the channel count and rate through config
    // instead of through out-parameters.
    pcm = ma_dr_mp3_open_file_and_read_pcm_frames_f32(path.c_str(), &config, &frames, nullptr);
    channels = config.channels;
    rate = config.sampleRate;
    if (pcm == nullptr) return false;
    // With zero channels nothing is mixed, the buffer is still freed, and the function returns
    // false at the end.
    if (channels > 0) mix(pcm, channels, frames, out);
    ma_dr_mp3_free(pcm, nullptr);
  } else {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    if (format == AudioFormat::flac) {
      pcm = ma_dr_flac_open_and_read_pcm_frames_f32(read_stream, seek_flac, tell_stream, file, &channels, &rate,
                                                     &frames, nullptr);
    } else {
      pcm = ma_dr_wav_open_and_read_pcm_frames_f32(read_stream, seek_wav, tell_stream, file, &channels, &rate,
                                                    &frames, nullptr);
    }
    // The whole stream has been decoded into pcm by this point, so the file can be closed before
    // the buffer is mixed.
    std::fclose(file);
    if (pcm == nullptr) return false;
    if (channels > 0) mix(pcm, channels, frames, out);
    if (format == AudioFormat::flac) {
      ma_dr_flac_free(pcm, nullptr);
    } else {
      ma_dr_wav_free(pcm, nullptr);
    }
  }
  // The rate is stored even when channels is 0, but the false return then marks the result as not
  // decoded.
  out.sample_rate = rate;
  return channels > 0;
}

}  // namespace pimlet::pocket_tts
