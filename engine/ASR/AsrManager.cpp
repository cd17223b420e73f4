/*
 * Runs speech recognition over a loaded model set, keeping one decoder state per audio source. A
 * ticket-based Turn lets exclusive operations run one at a time in arrival order, and a thread
 * that already holds the turn passes straight through its own nested calls. Fields are written
 * only while holding the turn and under fieldsMutex_, so queries can read them under that mutex
 * alone. initialize() must run before decoding. After a recognition, resetStatesAfterRecognition
 * zeroes both states and can prime them through the decoder.
 */
#include "engine/ASR/AsrManager.hpp"

#include "engine/ASR/BackgroundTasks.hpp"
#include "engine/ASR/MLArrayCache.hpp"
#include "engine/ASR/TDT/TdtDecoderV2.hpp"
#include "engine/ASR/TDT/TdtDecoderV3.hpp"
#include "engine/ASR/TokenText.hpp"
#include "engine/Shared/ASRConstants.hpp"
#include "engine/Shared/MLModelPrediction.hpp"
#include "platform/base/Error.hpp"

#include <cstring>
#include <map>

namespace korvane {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

}  // namespace

// Re-entry on the holding thread leaves owns_ false, so only the outermost Turn releases the turn.
AsrManager::Turn::Turn(const AsrManager& manager) : manager_(manager) {
  std::unique_lock lock(manager_.turnMutex_);
  if (manager_.turnHolder_ == std::this_thread::get_id()) return;
  // Tickets are served in the order they were taken. For example, the first caller gets ticket 0
  // and runs at once because servingTicket_ is 0, while a second caller gets ticket 1 and waits
  // until the first Turn's destructor raises servingTicket_ to 1.
  const std::uint64_t ticket = manager_.nextTicket_++;
  ++manager_.waiting_;
  manager_.turnChanged_.wait(lock, [&] { return manager_.servingTicket_ == ticket; });
  --manager_.waiting_;
  manager_.turnHolder_ = std::this_thread::get_id();
  owns_ = true;
}

AsrManager::Turn::~Turn() {
  if (!owns_) return;
  {
    std::lock_guard lock(manager_.turnMutex_);
    manager_.turnHolder_ = std::thread::id();
    ++manager_.servingTicket_;
  }
  // notify_all is used because each waiter checks for its own ticket, and notify_one could wake a
  // thread whose ticket is not yet being served.
  manager_.turnChanged_.notify_all();
}

std::size_t AsrManager::waitingCalls() const {
  std::lock_guard lock(turnMutex_);
  return waiting_;
}

// Both states start at the default sizes until initialize() replaces them with the loaded set's
// sizes.
AsrManager::AsrManager(ASRConfig config)
    : logger_("ASR"),
      config_(std::move(config)),
      progressEmitter_(ProgressEmitter::create()),
      predictionOptions_(AsrModels::optimizedPredictionOptions()),
      microphoneDecoderState_(TdtDecoderState::make()),
      systemDecoderState_(TdtDecoderState::make()) {
  // Pre-warms the pool with the shapes later requested from it: the audio window, the int32
  // scalar, and a decoder state of the default layers and width.
  BackgroundTasks::shared().post([] {
    const ModelDimensions usual;
    sharedMLArrayCache().prewarm(
        {{{1, ASRConstants::maxModelSamples}, MLMultiArrayDataType::float32},
         {{1}, MLMultiArrayDataType::int32},
         {{usual.decoderLayers, 1, usual.decoderHiddenSize}, MLMultiArrayDataType::float32}});
  });
  // A weak pointer, so the queued task does not keep the emitter alive once the manager is gone.
  std::weak_ptr<ProgressEmitter> emitter = progressEmitter_;
  BackgroundTasks::shared().post([emitter] {
    if (auto strong = emitter.lock()) strong->ensureSession();
  });
}

bool AsrManager::isAvailable() const {
  std::lock_guard lock(fieldsMutex_);
  if (!decoderModel_ || !jointModel_) return false;
  // A split front end also needs its separate encoder; a fused one needs only the preprocessor.
  if (asrModels_ && asrModels_->usesSplitFrontend()) return preprocessorModel_ && encoderModel_;
  return preprocessorModel_ != nullptr;
}

std::int64_t AsrManager::getDecoderLayers() const {
  return dimensions().decoderLayers;
}

ModelDimensions AsrManager::dimensions() const {
  std::lock_guard lock(fieldsMutex_);
  return asrModels_ ? dimensions_ : ModelDimensions{};
}

void AsrManager::setWindowTap(WindowTap tap) {
  std::lock_guard lock(fieldsMutex_);
  windowTap_ = std::move(tap);
}

Vocabulary AsrManager::vocabulary() const {
  std::lock_guard lock(fieldsMutex_);
  return vocabulary_;
}

TdtDecoderState AsrManager::decoderState(AudioSource source) const {
  std::lock_guard lock(fieldsMutex_);
  return source == AudioSource::system ? systemDecoderState_ : microphoneDecoderState_;
}

// Takes no lock, so callers must hold fieldsMutex_ while they use the reference.
TdtDecoderState& AsrManager::storedState(AudioSource source) {
  return source == AudioSource::system ? systemDecoderState_ : microphoneDecoderState_;
}

void AsrManager::initialize(const AsrModels& models) {
  Turn turn(*this);
  logger_.info("Initializing AsrManager with provided models");
  const ModelDimensions dimensions = models.dimensions();
  // Both states are built before the lock, so if an allocation throws, nothing is stored.
  TdtDecoderState microphone =
      TdtDecoderState::make(dimensions.decoderLayers, dimensions.decoderHiddenSize);
  TdtDecoderState system =
      TdtDecoderState::make(dimensions.decoderLayers, dimensions.decoderHiddenSize);
  {
    std::lock_guard lock(fieldsMutex_);
    asrModels_ = models;
    dimensions_ = dimensions;
    preprocessorModel_ = models.preprocessor;
    // The encoder is kept only for split front ends, which is the same condition isAvailable()
    // checks.
    encoderModel_ = models.usesSplitFrontend() ? models.encoder : nullptr;
    decoderModel_ = models.decoder;
    jointModel_ = models.joint;
    vocabulary_ = models.vocabulary;
    microphoneDecoderState_ = std::move(microphone);
    systemDecoderState_ = std::move(system);
  }
  logger_.info("AsrManager initialized successfully with provided models");
}

void AsrManager::disableVocabularyBoosting() {
  logger_.info("Vocabulary boosting disabled");
}

void AsrManager::cleanup() {
  Turn turn(*this);
  // With no set loaded, dropped keeps the default sizes.
  ModelDimensions dropped;
  {
    std::lock_guard lock(fieldsMutex_);
    if (asrModels_) dropped = dimensions_;
    asrModels_.reset();
    preprocessorModel_.reset();
    encoderModel_.reset();
    decoderModel_.reset();
    jointModel_.reset();
  }
  try {
    TdtDecoderState microphone =
        TdtDecoderState::make(dropped.decoderLayers, dropped.decoderHiddenSize);
    TdtDecoderState system =
        TdtDecoderState::make(dropped.decoderLayers, dropped.decoderHiddenSize);
    std::lock_guard lock(fieldsMutex_);
    microphoneDecoderState_ = std::move(microphone);
    systemDecoderState_ = std::move(system);
  } catch (const std::exception& e) {
    // Keep the old arrays, cleared, rather than fail a clean-up.
    logger_.error(platform::describe(e));
    std::lock_guard lock(fieldsMutex_);
    microphoneDecoderState_.reset();
    systemDecoderState_.reset();
  }
  disableVocabularyBoosting();
  BackgroundTasks::shared().post([] { sharedMLArrayCache().clear(); });
  logger_.info("AsrManager resources cleaned up");
}

std::shared_ptr<MLMultiArray> AsrManager::createScalarArray(std::int64_t value,
                                                            std::vector<std::int64_t> shape,
                                                            MLMultiArrayDataType dataType) {
  auto array = MLMultiArray::make(std::move(shape), dataType);
  // A shape with zero elements has no first element to set.
  if (array->count() > 0) array->setValue(0, static_cast<double>(value));
  return array;
}

std::shared_ptr<platform::MLFeatureProvider> AsrManager::createFeatureProvider(
    const std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>>& features) {
  std::map<std::string, platform::MLFeatureValue> values;
  for (const auto& [name, array] : features)
    values[name] = platform::MLFeatureValue::withMultiArray(array);
  return std::make_shared<platform::MLDictionaryFeatureProvider>(std::move(values));
}

std::shared_ptr<MLMultiArray> AsrManager::extractFeatureValue(
    const platform::MLFeatureProvider& provider, const std::string& key,
    std::string_view errorMessage) {
  return TdtDecoderV3::extractFeatureValue(provider, key, errorMessage);
}

std::shared_ptr<platform::MLFeatureProvider> AsrManager::preparePreprocessorInput(
    const std::vector<float>& samples, std::optional<std::int64_t> actualLength) {
  const auto n = static_cast<std::int64_t>(samples.size());
  // The array comes from the shared pool in the [1, n] float32 shape, so the copy fills exactly n
  // floats.
  auto audio = sharedMLArrayCache().getArray({1, n}, MLMultiArrayDataType::float32);
  std::memcpy(audio->data<float>(), samples.data(), samples.size() * sizeof(float));
  // Without an explicit length, the whole buffer counts as audio.
  auto length = createScalarArray(actualLength.value_or(n), {1}, MLMultiArrayDataType::int32);
  return createFeatureProvider({{"audio_signal", audio}, {"audio_length", length}});
}

std::shared_ptr<platform::MLFeatureProvider> AsrManager::prepareDecoderInput(
    const std::shared_ptr<MLMultiArray>& hiddenState,
    const std::shared_ptr<MLMultiArray>& cellState) {
  // A single target, token 0 with length 1, is enough to step the decoder once from the given
  // hidden and cell states.
  return createFeatureProvider(
      {{"targets", createScalarArray(0, {1, 1}, MLMultiArrayDataType::int32)},
       {"target_length", createScalarArray(1, {1}, MLMultiArrayDataType::int32)},
       {"h_in", hiddenState},
       {"c_in", cellState}});
}

void AsrManager::initializeDecoderState(AudioSource source) {
  Turn turn(*this);
  // The model pointers are read here without fieldsMutex_, which is allowed because they change
  // only while someone holds the turn, and this call holds it.
  if (!decoderModel_) throw ASRError::notInitialized();
  TdtDecoderState primed = decoderState(source);
  primed.reset();
  const auto input = prepareDecoderInput(primed.hiddenState, primed.cellState);
  const auto output = compatPrediction(*decoderModel_, *input, predictionOptions_);
  primed.update(*output);
  std::lock_guard lock(fieldsMutex_);
  // The primed state replaces the stored one only after the decoder run succeeds.
  storedState(source) = std::move(primed);
}

void AsrManager::resetDecoderState() {
  // If priming the microphone throws, the system state is not primed.
  resetDecoderState(AudioSource::microphone);
  resetDecoderState(AudioSource::system);
}

void AsrManager::resetDecoderState(AudioSource source) {
  initializeDecoderState(source);
}

void AsrManager::resetStatesAfterRecognition(bool primeStates) {
  for (AudioSource source : {AudioSource::microphone, AudioSource::system}) {
    {
      // Zeroing the arrays and clearing what a state carries cannot fail.
      std::lock_guard lock(fieldsMutex_);
      // Each state is zeroed under the lock before priming, so a failed priming still leaves a
      // cleared state.
      storedState(source).reset();
    }
    if (!primeStates) continue;
    try {
      // This runs on the recognizing thread, which already holds the turn, so the nested Turn does
      // not wait.
      initializeDecoderState(source);
    } catch (const std::exception& e) {
      // A priming failure is only logged, so resetting after a recognition never throws.
      logger_.warning("Decoder state priming failed: " + platform::describe(e));
    }
  }
}

TdtHypothesis AsrManager::tdtDecodeWithTimings(
    const std::shared_ptr<MLMultiArray>& encoderOutput, std::int64_t encoderSequenceLength,
    std::int64_t actualAudioFrames, const std::vector<float>&, TdtDecoderState& decoderState,
    std::int64_t contextFrameAdjustment, bool isLastChunk, std::int64_t globalFrameOffset,
    std::stop_token stopToken) {
  Turn turn(*this);
  if (!asrModels_ || !decoderModel_ || !jointModel_) throw ASRError::notInitialized();
  // The stored config is copied and given the loaded set's sizes and blank id, so it matches
  // whichever model set is loaded.
  ASRConfig adapted = config_;
  adapted.encoderHiddenSize = dimensions_.encoderHiddenSize;
  adapted.decoderHiddenSize = dimensions_.decoderHiddenSize;
  adapted.tdtConfig.blankId = dimensions_.blankId;
  // Only v3 sets use TdtDecoderV3; every other version goes through TdtDecoderV2, which also takes
  // the blank id directly.
  if (asrModels_->version == AsrModelVersion::v3) {
    TdtDecoderV3 decoder(adapted);
    return decoder.decodeWithTimings(
        encoderOutput, encoderSequenceLength, actualAudioFrames, *decoderModel_, *jointModel_,
        decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset, std::move(stopToken));
  }
  TdtDecoderV2 decoder(adapted, dimensions_.blankId);
  return decoder.decodeWithTimings(
      encoderOutput, encoderSequenceLength, actualAudioFrames, *decoderModel_, *jointModel_,
      decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset, std::move(stopToken));
}

std::string AsrManager::normalizedTimingToken(const std::string& token) {
  return replaceWordBoundaries(token);
}

std::pair<std::string, std::vector<TokenTiming>> AsrManager::convertTokensWithExistingTimings(
    const std::vector<std::int64_t>& tokenIds, const std::vector<TokenTiming>& timings) const {
  // No ids gives empty text and no timings.
  if (tokenIds.empty()) return {};
  std::string pieces;
  std::vector<TokenTiming> converted;
  {
    std::lock_guard lock(fieldsMutex_);
    for (std::size_t i = 0; i < tokenIds.size(); ++i) {
      const auto it = vocabulary_.find(tokenIds[i]);
      // Ids with no piece, or an empty piece, add no text and no timing, but timings are still
      // matched by index. For example, ids [5, 99, 7] with 99 unknown and three timings give
      // timings[0] for 5 and timings[2] for 7. Ids beyond the timings get text only.
      if (it == vocabulary_.end() || it->second.empty()) continue;
      pieces += it->second;
      if (i < timings.size()) {
        converted.push_back({normalizedTimingToken(it->second), tokenIds[i], timings[i].startTime,
                             timings[i].endTime, timings[i].confidence});
      }
    }
  }
  // Word boundaries are replaced on the joined text before trimming, so a leading boundary marker
  // becomes a space and is then trimmed away.
  return {trimBlankSpace(replaceWordBoundaries(pieces)), std::move(converted)};
}

}  // namespace korvane
