#pragma once
// What a model load reports as it goes: the share of the whole download-and-load that is
// done, and the step it is in (fetching files from the hub, turning a downloaded checkpoint
// into a model set, loading the set). A plain value; safe to copy between threads.

namespace dictello {

// In the order a load goes through them.
enum class ModelLoadStep { downloading, preparing, loading };

struct ModelLoadProgress {
  // 0 to 1 over the whole download-and-load, as the engine gives it (not clamped).
  double fraction = 0;
  ModelLoadStep step = ModelLoadStep::downloading;

  // What a view that has shown `shown` within this load shows after this report: the
  // larger fraction and the later step, so that neither goes back, whatever the loader's
  // calls report on their own (a fraction that is not a number keeps the shown one). The
  // default value is the start of a load.
  ModelLoadProgress furthest(const ModelLoadProgress& shown) const {
    return {fraction > shown.fraction ? fraction : shown.fraction,
            step > shown.step ? step : shown.step};
  }

  friend bool operator==(const ModelLoadProgress&, const ModelLoadProgress&) = default;
};

}  // namespace dictello
