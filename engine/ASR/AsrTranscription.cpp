// The recognizer's recognition entry and its model pass: input checks, the choice between
// one pass and the chunk processor, frame alignment and padding, the preprocessor,
// encoder and decoder runs of one window, and the result built from decoded tokens.

#include "engine/ASR/AsrManager.hpp"
#include "engine/ASR/CancellationError.hpp"
#include "engine/ASR/ChunkProcessor.hpp"
#include "engine/ASR/MLArrayCache.hpp"
#include "engine/ASR/TokenText.hpp"
#include "engine/Shared/ASRConstants.hpp"
#include "engine/Shared/MLModelPrediction.hpp"
#include "platform/base/PrintableText.hpp"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <map>
#include <set>

namespace korvane {
namespace {

constexpr double kFrameSeconds = 0.08;

// Lists feature names for the missing-input error, each made printable and separated by ", "; an
// empty set gives an empty string.
std::string joinSorted(const std::set<std::string>& names) {
  std::string text;
  for (const auto& name : names) {  // a set is sorted ascending
    if (!text.empty()) text += ", ";
    text += platform::printable(name);
  }
  return text;
}

// Gives the pooled audio array back on every way out of a model pass.
class PooledArrayReturn {
 public:
  explicit PooledArrayReturn(std::shared_ptr<platform::MLMultiArray> array)
      : array_(std::move(array)) {}
  // Only a non-null array is returned, so an input without "audio_signal" returns nothing; copying
  // is deleted so the array goes back once.
  ~PooledArrayReturn() {
    if (array_) sharedMLArrayCache().returnArray(std::move(array_));
  }
  PooledArrayReturn(const PooledArrayReturn&) = delete;
  PooledArrayReturn& operator=(const PooledArrayReturn&) = delete;

 private:
  std::shared_ptr<platform::MLMultiArray> array_;
};

// A NaN would win every argmax of the joint and an infinity would swamp the features: the
// decoder would make up tokens out of nothing, so such audio is refused.
void checkFinite(const std::vector<float>& samples) {
  std::size_t count = 0;
  std::size_t first = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::isfinite(samples[i])) continue;
    // Only the first bad index is kept, while count runs over the whole buffer: samples {0, NaN,
    // 1, inf} give count 2 and first 1.
    if (count++ == 0) first = i;
  }
  if (count == 0) return;
  throw ASRError::processingFailed(
      "the audio holds " + std::to_string(count) + " of " + std::to_string(samples.size()) +
      " samples that are not finite numbers (the first is sample " + std::to_string(first) + ")");
}

}  // namespace

ASRResult AsrManager::transcribe(const std::vector<float>& samples, AudioSource source,
                                 std::stop_token stopToken) {
  Turn turn(*this);
  // This is the same size test that makes transcribeWithState choose the chunk processor, so a
  // progress session is opened only for audio that will go through it. The session opens before
  // any input check, so an invalid long input still fails its session.
  const bool isLong = static_cast<std::int64_t>(samples.size()) > ASRConstants::maxModelSamples;
  if (isLong) progressEmitter_->ensureSession();
  ASRResult result;
  try {
    result = transcribeWithState(samples, source, stopToken);
  } catch (...) {
    // Nothing of a failed recognition carries into the next one.
    resetStatesAfterRecognition(/*primeStates=*/false);
    if (isLong) progressEmitter_->failSession(std::current_exception());
    throw;
  }
  // Success resets the states with primeStates true and failure with false; on both paths the
  // reset comes before the session is closed.
  resetStatesAfterRecognition(/*primeStates=*/true);
  if (isLong) progressEmitter_->finishSession();
  return result;
}

ASRResult AsrManager::transcribeWithState(const std::vector<float>& samples, AudioSource source,
                                          const std::stop_token& stopToken) {
  // The checks run in order: availability, then length (15999 samples is invalidAudioData), then
  // finiteness. All of them run before the clock starts.
  if (!isAvailable()) throw ASRError::notInitialized();
  const auto n = static_cast<std::int64_t>(samples.size());
  if (n < 16000) throw ASRError::invalidAudioData();
  checkFinite(samples);
  const auto startTime = std::chrono::steady_clock::now();
  // This is a copy of the source's stored decoder state. The single-pass path writes it back only
  // after decoding succeeds, so a throw leaves the stored state as it was. The chunk path never
  // uses it, since the processor decodes each window from its own state.
  TdtDecoderState working = decoderState(source);

  if (n > ASRConstants::maxModelSamples) {
    ChunkProcessor processor{std::span<const float>(samples)};
    // The callback holds only a weak reference, so a report after the emitter is gone is dropped
    // and the emitter is not kept alive.
    std::weak_ptr<ProgressEmitter> emitter = progressEmitter_;
    return processor.process(
        *this, startTime,
        [emitter](double progress) {
          if (auto strong = emitter.lock()) strong->report(progress);
        },
        stopToken);
  }

  // Whole encoder frames, unless rounding up would pass one model pass.
  const std::int64_t frame = ASRConstants::samplesPerEncoderFrame;
  // Rounds up to a whole frame: with a frame of 4 samples, n = 10 gives aligned 12, and n = 12
  // stays 12.
  const std::int64_t aligned = (n + frame - 1) / frame * frame;
  // The rounded length is reported only when it grows n and still fits one pass; otherwise the
  // real sample count is reported. The added samples are zeros from the padding below.
  const std::int64_t reportedLength =
      (aligned == n || aligned > ASRConstants::maxModelSamples) ? n : aligned;
  // The alignment zeros and the padding are one run of zeros up to a whole pass.
  const auto padded = padAudioIfNeeded(samples, ASRConstants::maxModelSamples);

  // Here padded is always exactly maxModelSamples long, because n is at most that; reportedLength
  // tells the preprocessor how much of it counts.
  auto inference = executeMLInferenceWithTimings(padded, reportedLength, std::nullopt, working, 0,
                                                 false, 0, stopToken);
  const double processingTime =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
  const auto& h = inference.hypothesis;
  // The duration comes from n, not from the aligned or padded length.
  ASRResult result =
      processTranscriptionResult(h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations,
                                 inference.encoderSequenceLength, n, processingTime);
  // The stored state is replaced under fieldsMutex_, the same lock createTokenTimings holds for
  // its vocabulary lookups.
  std::lock_guard lock(fieldsMutex_);
  storedState(source) = std::move(working);
  return result;
}

std::vector<float> AsrManager::padAudioIfNeeded(const std::vector<float>& samples,
                                                std::int64_t targetLength) {
  // Always copies, even when no padding is needed; an input longer than targetLength comes back
  // unchanged, never cut.
  std::vector<float> padded = samples;
  if (static_cast<std::int64_t>(padded.size()) < targetLength) {
    padded.resize(static_cast<std::size_t>(targetLength), 0.0f);
  }
  return padded;
}

AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(
    const std::vector<float>& paddedAudio, std::optional<std::int64_t> originalLength,
    std::optional<std::int64_t> actualAudioFrames, TdtDecoderState& decoderState,
    std::int64_t contextFrameAdjustment, bool isLastChunk, std::int64_t globalFrameOffset,
    std::stop_token stopToken) {
  Turn turn(*this);
  const auto input = preparePreprocessorInput(paddedAudio, originalLength);
  // The preprocessor input's "audio_signal" array is the pooled one. giveBack returns it to the
  // shared cache when this function leaves, by return or by throw, so nothing from this pass may
  // keep it afterwards.
  std::shared_ptr<platform::MLMultiArray> pooled;
  if (auto value = input->featureValue("audio_signal")) pooled = value->multiArrayValue();
  const PooledArrayReturn giveBack(pooled);

  if (!preprocessorModel_) throw ASRError::notInitialized();
  // The front end's passes are the long ones: a stop ends them between two of their ops.
  platform::MLPredictionOptions options = predictionOptions_;
  options.stopToken = stopToken;
  // Each model run first checks the token, so a stop requested between runs ends the pass before
  // the next run starts. An error thrown during a run becomes CancellationError when it stems from
  // the stop, and is rethrown as it is otherwise.
  const auto predict = [&](const platform::MLModel& model, const platform::MLFeatureProvider& in) {
    checkCancellation(stopToken);
    try {
      return compatPrediction(model, in, options);
    } catch (...) {
      rethrowStopAsCancellation(stopToken);
    }
  };
  auto encoderProvider = predict(*preprocessorModel_, *input);
  // The preprocessor's own output is kept for the tap, because encoderProvider is replaced by the
  // encoder's output when a separate encoder runs.
  const auto preprocessorOutput = encoderProvider;
  // Without a separate encoder model, the preprocessor's output must itself carry "encoder" and
  // "encoder_length".
  if (encoderModel_) {
    const auto encoderInput = prepareEncoderInput(*encoderModel_, encoderProvider, *input);
    encoderProvider = predict(*encoderModel_, *encoderInput);
  }
  const auto encoderOutput =
      extractFeatureValue(*encoderProvider, "encoder", "Invalid encoder output");
  const auto lengthArray =
      extractFeatureValue(*encoderProvider, "encoder_length", "Invalid encoder output length");
  if (lengthArray->count() < 1) throw ASRError::processingFailed("Invalid encoder output length");
  // Only the first element of the length array is read.
  const double reportedFrames = lengthArray->value(0);
  // A float output can hold anything; only a count that fits a 64-bit integer converts.
  if (!(reportedFrames >= 0.0 && reportedFrames < 0x1p63)) {
    throw ASRError::processingFailed("Invalid encoder output length");
  }
  // The cast truncates toward zero: a reported 187.9 gives 187 frames. NaN and values from 2^63 up
  // never reach this line, because the negated test above is true for them.
  const auto encoderSequenceLength = static_cast<std::int64_t>(reportedFrames);
  // Frames to decode come from the caller's count when one is given (the chunk path passes the
  // frames of its audio without context). Otherwise they are derived from originalLength, or from
  // the whole padded length.
  const std::int64_t frames = actualAudioFrames.value_or(ASRConstants::calculateEncoderFrames(
      originalLength.value_or(static_cast<std::int64_t>(paddedAudio.size()))));

  TdtHypothesis hypothesis = tdtDecodeWithTimings(
      encoderOutput, encoderSequenceLength, frames, paddedAudio, decoderState,
      contextFrameAdjustment, isLastChunk, globalFrameOffset, std::move(stopToken));
  // The tap is copied under the lock and called after the lock is released, so a tap that takes
  // fieldsMutex_ itself cannot deadlock on this non-recursive mutex.
  WindowTap tap;
  {
    std::lock_guard lock(fieldsMutex_);
    tap = windowTap_;
  }
  if (tap) {
    WindowPass pass;
    pass.audioLength = originalLength.value_or(static_cast<std::int64_t>(paddedAudio.size()));
    // Mel features are reported only when a separate encoder ran; with a single model, features
    // stays null and featureLength stays 0.
    std::shared_ptr<platform::MLMultiArray> features, featureLength;
    if (encoderModel_) {
      if (auto value = preprocessorOutput->featureValue("mel")) features = value->multiArrayValue();
      if (auto value = preprocessorOutput->featureValue("mel_length"))
        featureLength = value->multiArrayValue();
    }
    // pass holds raw pointers into this frame's locals and arrays, so they are valid only during
    // the tap call.
    pass.features = features.get();
    pass.featureLength = featureLength && featureLength->count() > 0
                             ? static_cast<std::int64_t>(featureLength->value(0))
                             : 0;
    pass.encoder = encoderOutput.get();
    pass.encoderLength = encoderSequenceLength;
    pass.hypothesis = &hypothesis;
    tap(pass);
  }
  return InferenceResult{std::move(hypothesis), encoderSequenceLength};
}

std::shared_ptr<platform::MLFeatureProvider> AsrManager::prepareEncoderInput(
    const platform::MLModel& encoder,
    const std::shared_ptr<platform::MLFeatureProvider>& preprocessorOutput,
    const platform::MLFeatureProvider& originalInput) {
  const auto& inputs = encoder.modelDescription().inputDescriptionsByName;
  // If the preprocessor's output already holds every input the encoder declares, it is passed on
  // as it is, extra features included.
  const bool complete = std::all_of(inputs.begin(), inputs.end(), [&](const auto& entry) {
    return preprocessorOutput->featureValue(entry.first).has_value();
  });
  if (complete) return preprocessorOutput;
  // Otherwise each declared input is looked up first in the preprocessor output, then in the
  // preprocessor's own input. Only declared names go into the new provider, so undeclared outputs
  // are dropped.
  std::map<std::string, platform::MLFeatureValue> values;
  for (const auto& [name, description] : inputs) {
    auto value = preprocessorOutput->featureValue(name);
    if (!value) value = originalInput.featureValue(name);
    if (!value) {
      // The message lists both providers' feature names in sorted order, to show what was
      // available.
      throw ASRError::processingFailed(
          "Missing required encoder input: " + platform::printable(name) +
          ". Available inputs: " + joinSorted(preprocessorOutput->featureNames()) +
          ", fallback inputs: " + joinSorted(originalInput.featureNames()));
    }
    values[name] = *value;
  }
  return std::make_shared<platform::MLDictionaryFeatureProvider>(std::move(values));
}

ASRResult AsrManager::processTranscriptionResult(
    const std::vector<std::int64_t>& tokenIds, const std::vector<std::int64_t>& timestamps,
    const std::vector<float>& confidences, const std::vector<std::int64_t>& tokenDurations,
    std::int64_t, std::int64_t audioSampleCount, double processingTime,
    const std::vector<TokenTiming>& tokenTimings) const {
  // The conversion runs in both cases, but its timings are used only when the caller passed
  // timings; otherwise new timings are built from the parallel arrays.
  auto [text, converted] = convertTokensWithExistingTimings(tokenIds, tokenTimings);
  ASRResult result;
  // For example, 48000 samples at 16000 Hz give 3.0 s.
  result.duration = static_cast<double>(audioSampleCount) / static_cast<double>(config_.sampleRate);
  result.tokenTimings = tokenTimings.empty()
                            ? createTokenTimings(tokenIds, timestamps, confidences, tokenDurations)
                            : std::move(converted);
  // Emptiness is judged on the text trimmed of white space and line breaks, so text of only spaces
  // counts as empty and gets the 0.1 floor.
  result.confidence =
      calculateConfidence(tokenIds.size(), trimWhiteSpaceAndLineBreaks(text).empty(), confidences);
  result.text = std::move(text);
  result.processingTime = processingTime;
  return result;
}

std::vector<TokenTiming> AsrManager::createTokenTimings(
    const std::vector<std::int64_t>& tokenIds, const std::vector<std::int64_t>& timestamps,
    const std::vector<float>& confidences, const std::vector<std::int64_t>& tokenDurations) const {
  // A length mismatch among ids, timestamps and confidences, or no tokens at all, yields no
  // timings rather than partial ones.
  if (tokenIds.empty() || timestamps.empty() || timestamps.size() != tokenIds.size() ||
      confidences.size() != tokenIds.size()) {
    return {};
  }
  const bool withDurations = !tokenDurations.empty();
  // Missing durations become zeros, which sends every token down the next-token branch below.
  const std::vector<std::int64_t> durations =
      withDurations ? tokenDurations : std::vector<std::int64_t>(tokenIds.size(), 0);
  struct Entry {
    std::int64_t tokenId;
    std::int64_t timestamp;
    float confidence;
    std::int64_t duration;
  };
  const std::size_t n = std::min(tokenIds.size(), durations.size());
  std::vector<Entry> entries;
  entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    entries.push_back({tokenIds[i], timestamps[i], confidences[i], durations[i]});
  // The sort is stable, so tokens that share a frame keep their decoder order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.timestamp < b.timestamp; });

  std::vector<TokenTiming> timings;
  timings.reserve(n);
  // fieldsMutex_ is held across the whole loop for the vocabulary lookups.
  std::lock_guard lock(fieldsMutex_);
  for (std::size_t i = 0; i < n; ++i) {
    const Entry& entry = entries[i];
    const double start = static_cast<double>(entry.timestamp) * kFrameSeconds;
    double end;
    // With a positive duration the token lasts that many frames, and at least one: timestamp 10
    // with duration 3 gives 0.8 s to 1.04 s.
    if (withDurations && entry.duration > 0) {
      end = start + std::max(static_cast<double>(entry.duration) * kFrameSeconds, kFrameSeconds);
    } else {
      // Otherwise the token lasts one frame, stretched to the next token's start: timestamp 10
      // followed by 14 gives 0.8 s to 1.12 s. The last token keeps one frame.
      end = start + kFrameSeconds;
      if (i + 1 < n)
        end = std::max(end, static_cast<double>(entries[i + 1].timestamp) * kFrameSeconds);
    }
    const auto piece = vocabulary_.find(entry.tokenId);
    const std::string text =
        piece != vocabulary_.end() ? piece->second : "token_" + std::to_string(entry.tokenId);
    timings.push_back({normalizedTimingToken(text), entry.tokenId, start,
                       std::max(end, start + 0.001), entry.confidence});
  }
  return timings;
}

float AsrManager::calculateConfidence(std::size_t tokenCount, bool isEmpty,
                                      const std::vector<float>& confidences) const {
  // Empty text gets 0.1 whatever the confidences are.
  if (isEmpty) return 0.1f;
  if (!confidences.empty() && confidences.size() == tokenCount) {
    float sum = 0;
    for (float c : confidences) sum += c;
    const float mean = sum / static_cast<float>(confidences.size());
    // The mean is clamped to [0.1, 1]: {0.9, 0.5} gives 0.7, and {0.02, 0.04} gives 0.1.
    return std::max(std::min(mean, 1.0f), 0.1f);
  }
  // Missing confidences, or a count other than tokenCount, fall back to 0.5 after a warning.
  logger_.warning("Expected token confidences but got none - this should not happen");
  return 0.5f;
}

}  // namespace korvane
