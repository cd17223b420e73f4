#pragma once
// A recording plan on the encoder-frame grid: a list of segments, each a named tone piece
// or silence, lasting a whole number of 80 ms frames. A tone set turns a schedule into
// audio and into the transcript its models must give. A value type; not synchronised.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace forge {

struct Segment {
  std::string piece;  // the tone piece's name; empty for silence
  std::int64_t frames = 0;

  bool isSilence() const noexcept { return piece.empty(); }
  friend bool operator==(const Segment&, const Segment&) = default;
};

// How Schedule::random draws its segments.
struct RandomScheduleOptions {
  std::int64_t minToneFrames = 1;
  std::int64_t maxToneFrames = 4;
  std::int64_t minSilenceFrames = 0;  // a drawn gap of 0 frames puts two tones back to back
  std::int64_t maxSilenceFrames = 6;
};

class Schedule {
 public:
  Schedule() = default;

  // Appends a segment; throws platform::Error for frames < 1 (or an empty piece name).
  Schedule& silence(std::int64_t frames);
  Schedule& tone(std::string piece, std::int64_t frames);

  const std::vector<Segment>& segments() const noexcept { return segments_; }
  std::int64_t frameCount() const noexcept;
  std::int64_t sampleCount() const noexcept;
  // The frame at which each segment starts, one entry per segment.
  std::vector<std::int64_t> startFrames() const;

  // The text form "_:3 hel:3 lo:2", a segment per word, "_" for silence; the inverse of
  // toString(). Throws platform::Error naming the bad word.
  static Schedule parse(std::string_view text);
  std::string toString() const;

  // Alternating gaps and tones drawn from `pieces` with a seeded generator until the
  // schedule holds `frames` frames (the last segment is cut to fit). Same seed, same result.
  static Schedule random(const std::vector<std::string>& pieces, std::int64_t frames,
                         std::uint64_t seed, const RandomScheduleOptions& options = {});

  friend bool operator==(const Schedule&, const Schedule&) = default;

 private:
  std::vector<Segment> segments_;
};

}  // namespace forge
