/*
 * Records audio from a PulseAudio server through libpulse's threaded main loop, which Impl owns
 * together with the server context and the record stream. Public calls take the loop lock, connect
 * the context on demand, and then either check the default or named source (checkInput) or open a
 * 32-bit float record stream (start). They block by waiting on the loop until a state or operation
 * callback signals it. On the loop thread, onReadable appends interleaved samples to pending, and
 * deliverFullBuffers cuts them into planar buffers of the tap's frame count. The tap, its format
 * and the failure handler sit under a separate mutex, so installTap, removeTap and
 * setFailureHandler never take the loop lock.
 */
#include "platform/desktop/pulse/PulseAudioInput.hpp"

#include "platform/base/Environment.hpp"
#include "platform/base/Error.hpp"

#include <pulse/pulseaudio.h>

#include <mutex>
#include <optional>
#include <vector>

namespace platform {
namespace {

// Error domain passed to every Error thrown in this file.
constexpr const char* kDomain = "PulseAudio";

// What the recognizer hears. The server converts the source to it with a proper low-pass,
// where taking a 44.1 or 48 kHz capture down to 16 kHz later, sample by sample, would fold
// everything above 8 kHz into the speech band.
constexpr AudioFormat kCaptureFormat{16000, 1};

// Holds the threaded main loop's lock for a scope.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  // Copying is deleted so that one lock can never be released twice.
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace

// Fields marked loop lock are touched only by callers holding LoopLock, or by callbacks, which
// libpulse runs on the loop thread with that lock held.
struct PulseAudioInput::Impl {
  explicit Impl(std::string source) : sourceName(std::move(source)) {
    loop = pa_threaded_mainloop_new();
    // A failed start leaves loop null; checkInput, stop and the destructor check for this, and
    // start throws.
    if (loop && pa_threaded_mainloop_start(loop) < 0) {
      pa_threaded_mainloop_free(loop);
      loop = nullptr;
    }
  }

  // Stream and context are torn down under the lock, but the loop is stopped only after the lock
  // is released, because pa_threaded_mainloop_stop must not be called with the lock held.
  ~Impl() {
    if (!loop) return;
    {
      LoopLock lock(loop);
      closeStream();
      if (context) {
        // The callback is cleared first so that disconnecting does not call onContextState on an
        // Impl being destroyed.
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
      }
    }
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }

  // --- Everything below runs with the loop's lock held. ---

  std::string lastError() const {
    // Uses the context's last error code; with no context, it returns fixed text.
    return context ? pa_strerror(pa_context_errno(context)) : "no connection to the audio server";
  }

  // Connects to the server when not connected (again after a failure); false when it cannot.
  bool ensureContext() {
    // A context that is still connecting is waited for; a failed or terminated context cannot
    // connect again, so it is dropped and a new one is made.
    if (context) {
      const pa_context_state_t state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY) return true;
      if (PA_CONTEXT_IS_GOOD(state)) return waitForContext();
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_unref(context);
      context = nullptr;
    }
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Dictello");
    if (!context) return false;
    pa_context_set_state_callback(context, &Impl::onContextState, this);
    const auto server = environmentValue("PULSE_SERVER");
    const char* address = server && !server->empty() ? server->c_str() : nullptr;
    // NOAUTOSPAWN never spawns a server; an unset or empty PULSE_SERVER passes null, which means
    // the default server lookup.
    if (pa_context_connect(context, address, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    return waitForContext();
  }

  // Sleeps on the loop, which releases the lock while waiting, until onContextState signals; it
  // returns true at READY and false once the state leaves the good range.
  bool waitForContext() {
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY) return true;
      if (!PA_CONTEXT_IS_GOOD(state)) return false;
      pa_threaded_mainloop_wait(loop);
    }
  }

  // The operation's callback must signal the loop, or this waits forever; a null operation returns
  // at once and leaves the caller's query at its initial value.
  void await(pa_operation* operation) {
    if (!operation) return;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
      pa_threaded_mainloop_wait(loop);
    }
    pa_operation_unref(operation);
  }

  // The source to record: the named one, or the server's default.
  std::optional<std::string> resolveSource() {
    // A named source is returned without checking that it exists; queryFormat does that check.
    if (!sourceName.empty()) return sourceName;
    struct Query {
      Impl* self;
      std::optional<std::string> name;
    } query{this, std::nullopt};
    await(pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* q = static_cast<Query*>(data);
          // With no default source, name stays empty and the caller reports noCaptureSource.
          if (info && info->default_source_name) q->name = info->default_source_name;
          pa_threaded_mainloop_signal(q->self->loop, 0);
        },
        &query));
    return query.name;
  }

  // The format the input records in: the running stream's, or the capture format while
  // there is a source to record from; when there is none, problem (if given) says why.
  AudioFormat queryFormat(std::optional<MicrophoneProblem>* problem = nullptr) {
    // The PULSE_SERVER value goes into any problem report, empty when unset.
    const auto server = environmentValue("PULSE_SERVER").value_or("");
    auto fail = [&](MicrophoneProblem::Kind kind, std::string error) {
      if (problem) *problem = MicrophoneProblem{kind, server, std::move(error)};
      return AudioFormat{};
    };
    // A running stream is answered from streamFormat without asking the server.
    if (streamIsRunning()) return streamFormat;
    if (!ensureContext()) {
      const int error = context ? pa_context_errno(context) : PA_ERR_INTERNAL;
      // Only access and auth-key errors count as refused; any other error, including having no
      // context at all, counts as unreachable.
      const bool refused = error == PA_ERR_ACCESS || error == PA_ERR_AUTHKEY;
      return fail(refused ? MicrophoneProblem::Kind::refused
                          : MicrophoneProblem::Kind::soundServerUnreachable,
                  lastError());
    }
    const auto source = resolveSource();
    if (!source) return fail(MicrophoneProblem::Kind::noCaptureSource, "no default source");
    struct Query {
      Impl* self;
      bool usable = false;
    } query{this};
    await(pa_context_get_source_info_by_name(
        context, source->c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* q = static_cast<Query*>(data);
          // Only an entry with eol 0 can set usable; the end-of-list and error calls just signal,
          // so await still wakes.
          if (eol == 0 && info) {
            q->usable = info->sample_spec.rate > 0 && info->sample_spec.channels > 0;
          }
          pa_threaded_mainloop_signal(q->self->loop, 0);
        },
        &query));
    if (!query.usable) {
      return fail(MicrophoneProblem::Kind::noCaptureSource,
                  "no source \"" + *source + "\": " + lastError());
    }
    // The source's own rate and channels are not returned; the server converts to this fixed
    // format.
    return kCaptureFormat;
  }

  // Callbacks are cleared before disconnecting so that closing never triggers reportFailure, and
  // pending is cleared so that leftover samples never join the next stream.
  void closeStream() {
    if (!stream) return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
    pending.clear();
  }

  bool streamIsRunning() const {
    // failed covers a stream whose context died while the stream's own state can still read as
    // good.
    return stream && PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) && !failed;
  }

  void start() {
    if (!loop) throw Error(kDomain, 1, "The audio main loop could not be started");
    LoopLock lock(loop);
    if (streamIsRunning()) return;
    // Drops a stream left behind by reportFailure before making a new one.
    closeStream();
    if (!ensureContext()) {
      throw Error(kDomain, 2, "Cannot connect to the audio server: " + lastError());
    }
    AudioFormat format;
    // The default is 1024 frames, with the format taken from the tap; after removeTap or a
    // failure, tapFormat is empty.
    std::uint32_t frames = 1024;
    {
      std::lock_guard tapLock(tapMutex);
      format = tapFormat;
      if (tap) frames = tapFrames;
    }
    if (!(format.sampleRate > 0) || format.channelCount == 0) format = queryFormat();
    // The channel count is capped because it is narrowed to uint8_t in the sample spec.
    if (!(format.sampleRate > 0) || format.channelCount == 0 ||
        format.channelCount > PA_CHANNELS_MAX) {
      throw Error(kDomain, 3, "The audio server has no usable capture source");
    }
    const auto source = resolveSource();
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(format.sampleRate),
                        static_cast<std::uint8_t>(format.channelCount)};
    stream = pa_stream_new(context, "Dictello capture", &spec, nullptr);
    if (!stream) throw Error(kDomain, 4, "Cannot create the capture stream: " + lastError());
    // Per-stream state is reset before the callbacks are installed, so the first callback sees
    // fresh values.
    failed = false;
    wasReady = false;
    streamFormat = format;
    framesPerBuffer = frames;
    pa_stream_set_state_callback(stream, &Impl::onStreamState, this);
    pa_stream_set_read_callback(stream, &Impl::onReadable, this);
    pa_buffer_attr attributes{};
    // -1 lets the server choose the maximum buffer length.
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    // For example, 1024 frames × 1 channel × 4 bytes gives a 4096-byte fragment, which with
    // ADJUST_LATENCY aims for about one tap buffer per read callback.
    attributes.fragsize = frames * format.channelCount * static_cast<std::uint32_t>(sizeof(float));
    if (pa_stream_connect_record(stream, source ? source->c_str() : nullptr, &attributes,
                                 PA_STREAM_ADJUST_LATENCY) < 0) {
      const std::string why = lastError();
      closeStream();
      throw Error(kDomain, 5, "Cannot start capture: " + why);
    }
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream);
      if (state == PA_STREAM_READY) {
        // The rate or channel count may differ from what was asked (readyOnce records them), but
        // deliverFullBuffers reads the bytes as floats, so any other sample format is rejected.
        if (pa_stream_get_sample_spec(stream)->format == PA_SAMPLE_FLOAT32NE) return;
        closeStream();
        throw Error(kDomain, 5, "Cannot start capture: the server gives no 32-bit float samples");
      }
      if (!PA_STREAM_IS_GOOD(state)) {
        const std::string why = lastError();
        closeStream();
        throw Error(kDomain, 5, "Cannot start capture: " + why);
      }
      pa_threaded_mainloop_wait(loop);
    }
  }

  // The stream died under us: report once, drop the tap, leave clean-up to start/stop.
  void reportFailure() {
    // Both onContextState and onStreamState can report the same death; only the first report
    // counts.
    if (failed) return;
    failed = true;
    const std::string description = "The capture stream failed: " + lastError();
    FailureHandler handler;
    {
      std::lock_guard tapLock(tapMutex);
      tap = nullptr;
      tapFormat = {};
      // The handler is copied under tapMutex and called after it is released, so tapMutex is not
      // held while the handler runs.
      handler = failureHandler;
    }
    if (handler) {
      try {
        handler(description);
      } catch (...) {
        // Nothing may escape into the audio thread.
      }
    }
  }

  static void onContextState(pa_context* c, void* data) {
    auto* self = static_cast<Impl*>(data);
    const pa_context_state_t state = pa_context_get_state(c);
    // A dying context counts as a stream failure only when the stream was ready; the signal always
    // follows, so that waiting in start or waitForContext wakes.
    if (!PA_CONTEXT_IS_GOOD(state) && self->stream &&
        pa_stream_get_state(self->stream) == PA_STREAM_READY) {
      self->reportFailure();
    }
    pa_threaded_mainloop_signal(self->loop, 0);
  }

  static void onStreamState(pa_stream* s, void* data) {
    auto* self = static_cast<Impl*>(data);
    const pa_stream_state_t state = pa_stream_get_state(s);
    // Reports only a stream that was ready before and is now failed or terminated.
    if (self->readyOnce(s, state) && !PA_STREAM_IS_GOOD(state)) self->reportFailure();
    pa_threaded_mainloop_signal(self->loop, 0);
  }

  // A stream that never got ready failed to start; start reports that itself.
  bool readyOnce(pa_stream* s, pa_stream_state_t state) {
    // Callbacks from a stream that has already been replaced are ignored. Example: CREATING gives
    // false; READY gives true; then FAILED gives true and resets wasReady, so it is reported.
    // FAILED straight from CREATING gives false, and start throws instead.
    if (s != stream) return false;
    if (state == PA_STREAM_READY) {
      wasReady = true;
      // The server may give another rate or channel count than was asked for: the buffers
      // say what it gives.
      const pa_sample_spec* actual = pa_stream_get_sample_spec(s);
      streamFormat = AudioFormat{static_cast<double>(actual->rate),
                                 static_cast<std::uint32_t>(actual->channels)};
    }
    const bool seen = wasReady;
    if (!PA_STREAM_IS_GOOD(state)) wasReady = false;
    return seen;
  }

  static void onReadable(pa_stream* s, std::size_t, void* data) {
    auto* self = static_cast<Impl*>(data);
    const void* bytes = nullptr;
    std::size_t size = 0;
    // Drains every readable fragment. Each peek must be followed by a drop, or the same data is
    // returned again.
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &bytes, &size) < 0 || size == 0) break;
      const std::size_t count = size / sizeof(float);
      if (bytes) {
        const auto* samples = static_cast<const float*>(bytes);
        self->pending.insert(self->pending.end(), samples, samples + count);
      } else {
        // A null pointer with a nonzero size marks a hole in the stream, filled with silence of
        // the same length.
        self->pending.insert(self->pending.end(), count, 0.0f);  // a gap in the stream
      }
      pa_stream_drop(s);
    }
    self->deliverFullBuffers();
  }

  void deliverFullBuffers() {
    const std::size_t channels = streamFormat.channelCount;
    const std::size_t perBuffer = static_cast<std::size_t>(framesPerBuffer) * channels;
    // An empty format or a zero frame count delivers nothing, and samples keep collecting.
    if (channels == 0 || perBuffer == 0) return;
    std::size_t offset = 0;
    planar.resize(channels);
    pointers.resize(channels);
    // De-interleaves whole buffers only. Example: 2 channels and 1024 frames give perBuffer 2048;
    // with 5000 samples pending, two buffers are delivered, offset reaches 4096, and 904 samples
    // remain for the next call.
    while (pending.size() - offset >= perBuffer) {
      for (std::size_t c = 0; c < channels; ++c) {
        planar[c].resize(framesPerBuffer);
        for (std::size_t i = 0; i < framesPerBuffer; ++i)
          planar[c][i] = pending[offset + i * channels + c];
        pointers[c] = planar[c].data();
      }
      offset += perBuffer;
      AudioBuffer buffer;
      buffer.floatChannelData = pointers.data();
      buffer.frameLength = framesPerBuffer;
      buffer.format = streamFormat;
      // Locked for each buffer, so removeTap waits for a running tap call; once the tap is
      // removed, later buffers are dropped but still consumed.
      std::lock_guard tapLock(tapMutex);
      if (tap) {
        try {
          tap(buffer);
        } catch (...) {
          // Nothing may escape into the audio thread.
        }
      }
    }
    // Consumed samples are erased once, after the loop, rather than once per buffer.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
  }

  const std::string sourceName;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;           // guarded by the loop lock
  pa_stream* stream = nullptr;             // guarded by the loop lock
  bool failed = false;                     // guarded by the loop lock
  bool wasReady = false;                   // guarded by the loop lock
  AudioFormat streamFormat;                // guarded by the loop lock
  std::uint32_t framesPerBuffer = 1024;    // guarded by the loop lock
  std::vector<float> pending;              // interleaved samples not yet handed over; loop lock
  // planar and pointers are reused across calls; the pointers given to the tap are valid only
  // during that call.
  std::vector<std::vector<float>> planar;  // loop lock
  std::vector<const float*> pointers;      // loop lock

  // Lock order is the loop lock, then tapMutex; deliverFullBuffers, reportFailure and start take
  // them in that order.
  mutable std::mutex tapMutex;
  TapBlock tap;                   // guarded by tapMutex
  AudioFormat tapFormat;          // guarded by tapMutex
  std::uint32_t tapFrames = 0;    // guarded by tapMutex
  FailureHandler failureHandler;  // guarded by tapMutex
};

PulseAudioInput::PulseAudioInput(std::string sourceName)
    : impl_(std::make_unique<Impl>(std::move(sourceName))) {}

// Defined here, where Impl is a complete type, as unique_ptr requires.
PulseAudioInput::~PulseAudioInput() = default;

// checkInput's format, with the problem discarded.
AudioFormat PulseAudioInput::inputFormat() {
  return checkInput().format;
}

PulseAudioInput::InputCheck PulseAudioInput::checkInput() {
  InputCheck check;
  if (!impl_->loop) {
    check.problem = MicrophoneProblem{MicrophoneProblem::Kind::soundServerUnreachable,
                                      environmentValue("PULSE_SERVER").value_or(""),
                                      "the sound library's main loop could not be started"};
    return check;
  }
  LoopLock lock(impl_->loop);
  // Holding the loop lock makes this safe to call from any thread.
  check.format = impl_->queryFormat(&check.problem);
  return check;
}

void PulseAudioInput::installTap(std::uint32_t framesPerBuffer, AudioFormat format,
                                 TapBlock block) {
  std::lock_guard lock(impl_->tapMutex);
  if (impl_->tap) throw Error(kDomain, 6, "A tap is already installed on the input");
  impl_->tap = std::move(block);
  impl_->tapFormat = format;
  // A zero frame count becomes 1024. The format is read only at the next start, so a running
  // stream keeps its own.
  impl_->tapFrames = framesPerBuffer > 0 ? framesPerBuffer : 1024;
}

void PulseAudioInput::removeTap() {
  std::lock_guard lock(impl_->tapMutex);
  // tapFrames is kept; the stream goes on running, but its buffers are discarded.
  impl_->tap = nullptr;
  impl_->tapFormat = {};
}

bool PulseAudioInput::hasTap() const {
  std::lock_guard lock(impl_->tapMutex);
  return static_cast<bool>(impl_->tap);
}

void PulseAudioInput::start() {
  impl_->start();
}

void PulseAudioInput::stop() {
  if (!impl_->loop) return;
  LoopLock lock(impl_->loop);
  // Only the stream is closed; the context stays connected for the next start.
  impl_->closeStream();
}

void PulseAudioInput::setFailureHandler(FailureHandler handler) {
  std::lock_guard lock(impl_->tapMutex);
  impl_->failureHandler = std::move(handler);
}

}  // namespace platform
