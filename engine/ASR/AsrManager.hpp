#pragma once
// The speech recognizer. Created with its settings, initialised with a loaded model set,
// it turns 16 kHz mono samples into text with token timings and a confidence: up to 15
// seconds in one model pass (preprocessor, encoder, greedy TDT decoding), longer audio in
// overlapping windows through a ChunkProcessor. After every recognition both decoder
// states are reset, so nothing carries over from one dictation to the next.
//
// Owns: its copy of the model set (the models are shared), the vocabulary, one decoder
// state per audio source, its progress emitter. Creation pre-warms the process's array
// pool and opens the first progress session in the background; clean-up clears the pool
// in the background (BackgroundTasks).
//
// Thread safety: any thread may call any operation. The recognizer admits one exclusive
// operation at a time, in arrival order: transcribe(), initialize(), cleanup() and the
// steps that change decoder states wait until a running one has finished. A recognition's
// own calls back into the recognizer (the model pass, the chunk processor's steps, the
// reset) run on its thread and never wait for it. The read-only queries never wait.

#include "engine/ASR/AsrModels.hpp"
#include "engine/ASR/AsrTypes.hpp"
#include "engine/ASR/ProgressEmitter.hpp"
#include "engine/ASR/TDT/TdtDecoderState.hpp"
#include "engine/ASR/TDT/TdtHypothesis.hpp"
#include "engine/Shared/AppLogger.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/MLPredictionOptions.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <functional>
#include <vector>

namespace korvane {

class AsrManager {
 public:
  // Makes both decoder states for the v2 and v3 sets' 2 layers of 640 (throws the aligned
  // array maker's error when it cannot) and starts the pool pre-warm and the first progress
  // session.
  explicit AsrManager(ASRConfig config = ASRConfig::defaults());
  AsrManager(const AsrManager&) = delete;
  AsrManager& operator=(const AsrManager&) = delete;

  // Stores the set, its models, vocabulary and sizes (AsrModels::dimensions), and fresh
  // decoder states of its decoder's layers and width. Throws only when a state cannot be
  // allocated (nothing is stored then).
  void initialize(const AsrModels& models);

  // Recognises 16 kHz mono samples. Throws ASRError::notInitialized without a usable set,
  // ASRError::invalidAudioData below 16,000 samples, ASRError::processingFailed when a
  // sample is not a finite number (NaN or infinite), CancellationError once `stopToken`
  // is triggered, and the model pass's and decoder's errors unchanged. Both decoder
  // states are reset afterwards, also after a failure.
  ASRResult transcribe(const std::vector<float>& samples,
                       AudioSource source = AudioSource::microphone,
                       std::stop_token stopToken = {});

  // Drops the model set and remakes zeroed decoder states (of the dropped set's sizes, if
  // any); keeps the vocabulary.
  void cleanup();

  bool isAvailable() const;
  // The loaded set's decoder layers, else 2.
  std::int64_t getDecoderLayers() const;
  // The loaded set's sizes and blank (AsrModels::dimensions), else the defaults.
  ModelDimensions dimensions() const;
  bool vocabBoostingEnabled() const noexcept { return false; }
  void disableVocabularyBoosting();
  const ASRConfig& config() const noexcept { return config_; }
  Vocabulary vocabulary() const;
  // A copy of the source's stored state (it shares the stored state's arrays).
  TdtDecoderState decoderState(AudioSource source) const;
  std::shared_ptr<ProgressEmitter> progressEmitter() const { return progressEmitter_; }

  // Primes the source's stored state: zeroed, run once through the decoder on token 0,
  // with no last token, cached output or time jump. Throws ASRError::notInitialized
  // without a decoder, and the decoder's errors.
  void initializeDecoderState(AudioSource source);
  // Primes microphone, then system; the first failure ends it.
  void resetDecoderState();
  void resetDecoderState(AudioSource source);

  // Model inputs: "audio_signal" [1, n] float32 (from the shared pool) and "audio_length"
  // [1] int32 (actualLength, or n).
  std::shared_ptr<platform::MLFeatureProvider> preparePreprocessorInput(
      const std::vector<float>& samples, std::optional<std::int64_t> actualLength = std::nullopt);
  static std::shared_ptr<platform::MLMultiArray> createScalarArray(
      std::int64_t value, std::vector<std::int64_t> shape = {1},
      platform::MLMultiArrayDataType dataType = platform::MLMultiArrayDataType::int32);
  static std::shared_ptr<platform::MLFeatureProvider> createFeatureProvider(
      const std::vector<std::pair<std::string, std::shared_ptr<platform::MLMultiArray>>>& features);
  // The named output as a multi-array, or ASRError::processingFailed(errorMessage).
  static std::shared_ptr<platform::MLMultiArray> extractFeatureValue(
      const platform::MLFeatureProvider& provider, const std::string& key,
      std::string_view errorMessage);

  // Decodes one window with the decoder of the loaded version, at the set's sizes and with
  // its blank. Throws ASRError::notInitialized without a set, decoder or joint.
  TdtHypothesis tdtDecodeWithTimings(const std::shared_ptr<platform::MLMultiArray>& encoderOutput,
                                     std::int64_t encoderSequenceLength,
                                     std::int64_t actualAudioFrames,
                                     const std::vector<float>& originalAudioSamples,
                                     TdtDecoderState& decoderState,
                                     std::int64_t contextFrameAdjustment = 0,
                                     bool isLastChunk = false, std::int64_t globalFrameOffset = 0,
                                     std::stop_token stopToken = {});

  // Every "▁" becomes a space; nothing is trimmed.
  static std::string normalizedTimingToken(const std::string& token);
  // The text of the ids (vocabulary pieces joined, "▁" as spaces, blanks and tabs trimmed
  // at both ends, line breaks kept) and the given timings matched to ids by position.
  std::pair<std::string, std::vector<TokenTiming>> convertTokensWithExistingTimings(
      const std::vector<std::int64_t>& tokenIds, const std::vector<TokenTiming>& timings) const;

  // --- one model window and result building ---

  struct InferenceResult {
    TdtHypothesis hypothesis;
    std::int64_t encoderSequenceLength;  // the encoder's own count of valid frames
  };

  // The samples followed by zeros up to targetLength; longer input is returned whole.
  static std::vector<float> padAudioIfNeeded(const std::vector<float>& samples,
                                             std::int64_t targetLength);

  // Runs the preprocessor, the encoder and the decoder over one padded window. The pooled
  // audio array goes back to the pool on every way out. Throws ASRError::notInitialized
  // without a preprocessor, CancellationError before the preprocessor or the encoder,
  // ASRError::processingFailed for missing encoder inputs or outputs and for an
  // "encoder_length" that is not a frame count (NaN, negative, beyond 64 bits), and the
  // models' and decoder's errors unchanged.
  InferenceResult executeMLInferenceWithTimings(
      const std::vector<float>& paddedAudio, std::optional<std::int64_t> originalLength,
      std::optional<std::int64_t> actualAudioFrames, TdtDecoderState& decoderState,
      std::int64_t contextFrameAdjustment = 0, bool isLastChunk = false,
      std::int64_t globalFrameOffset = 0, std::stop_token stopToken = {});

  // The result of decoded tokens: text, confidence, duration (audioSampleCount /
  // sampleRate), the processing time given, and one timing per token.
  ASRResult processTranscriptionResult(const std::vector<std::int64_t>& tokenIds,
                                       const std::vector<std::int64_t>& timestamps,
                                       const std::vector<float>& confidences,
                                       const std::vector<std::int64_t>& tokenDurations,
                                       std::int64_t encoderSequenceLength,
                                       std::int64_t audioSampleCount, double processingTime,
                                       const std::vector<TokenTiming>& tokenTimings = {}) const;

  // What one model pass saw and gave, for tools and tests that look inside a recognition.
  // The arrays are the models' own outputs, valid during the call only.
  struct WindowPass {
    std::int64_t audioLength = 0;  // the samples the preprocessor was told are audio
    // "mel" [1, F, frames]; null when the preprocessor also encodes.
    const platform::MLMultiArray* features = nullptr;
    std::int64_t featureLength = 0;                   // "mel_length"; 0 without features
    const platform::MLMultiArray* encoder = nullptr;  // "encoder" [1, D, T]
    std::int64_t encoderLength = 0;                   // "encoder_length"
    const TdtHypothesis* hypothesis = nullptr;        // the window's tokens, before windows merge
  };
  using WindowTap = std::function<void(const WindowPass&)>;
  // Called after each window's decoding, on the recognizing thread, in window order; an
  // empty tap removes it. What the tap throws ends the recognition as the window's error.
  void setWindowTap(WindowTap tap);

  // Calls waiting for their turn (a test seam for ordering).
  std::size_t waitingCalls() const;

 private:
  // Holds the recognizer's turn for one exclusive operation; re-entrant on the thread
  // that holds it.
  class Turn {
   public:
    explicit Turn(const AsrManager& manager);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    const AsrManager& manager_;
    bool owns_ = false;
  };

  ASRResult transcribeWithState(const std::vector<float>& samples, AudioSource source,
                                const std::stop_token& stopToken);
  void resetStatesAfterRecognition(bool primeStates);
  std::shared_ptr<platform::MLFeatureProvider> prepareDecoderInput(
      const std::shared_ptr<platform::MLMultiArray>& hiddenState,
      const std::shared_ptr<platform::MLMultiArray>& cellState);
  std::shared_ptr<platform::MLFeatureProvider> prepareEncoderInput(
      const platform::MLModel& encoder,
      const std::shared_ptr<platform::MLFeatureProvider>& preprocessorOutput,
      const platform::MLFeatureProvider& originalInput);
  std::vector<TokenTiming> createTokenTimings(
      const std::vector<std::int64_t>& tokenIds, const std::vector<std::int64_t>& timestamps,
      const std::vector<float>& confidences, const std::vector<std::int64_t>& tokenDurations) const;
  float calculateConfidence(std::size_t tokenCount, bool isEmpty,
                            const std::vector<float>& confidences) const;
  TdtDecoderState& storedState(AudioSource source);

  AppLogger logger_;
  const ASRConfig config_;
  std::shared_ptr<ProgressEmitter> progressEmitter_;
  platform::MLPredictionOptions predictionOptions_;

  // Turn-taking: tickets served in arrival order.
  mutable std::mutex turnMutex_;
  mutable std::condition_variable turnChanged_;
  mutable std::uint64_t nextTicket_ = 0;     // guarded by turnMutex_
  mutable std::uint64_t servingTicket_ = 0;  // guarded by turnMutex_
  mutable std::thread::id turnHolder_;       // guarded by turnMutex_
  mutable std::size_t waiting_ = 0;          // guarded by turnMutex_

  // Written only while holding the turn, and then also under fieldsMutex_, so the
  // queries may read them under fieldsMutex_ at any time.
  mutable std::mutex fieldsMutex_;
  std::optional<AsrModels> asrModels_;
  ModelDimensions dimensions_;  // the set's, while there is one
  std::shared_ptr<platform::MLModel> preprocessorModel_;
  std::shared_ptr<platform::MLModel> encoderModel_;
  std::shared_ptr<platform::MLModel> decoderModel_;
  std::shared_ptr<platform::MLModel> jointModel_;
  Vocabulary vocabulary_;
  WindowTap windowTap_;
  TdtDecoderState microphoneDecoderState_;
  TdtDecoderState systemDecoderState_;
};

}  // namespace korvane
