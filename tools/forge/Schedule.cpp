/*
 * Builds, reads and writes schedules. silence and tone append checked segments, and parse reads
 * the "name:frames" text form through those same two appenders, while toString writes that form
 * back. Frame totals, sample totals and segment start frames are all sums over the segments in
 * order. random alternates drawn gaps and tones from a seeded SplitMix64 until the requested frame
 * total is reached, clipping the last segment to fit.
 */
#include "tools/forge/Schedule.hpp"

#include "tools/forge/Layout.hpp"

#include "platform/base/Error.hpp"
#include "platform/coreml/file/SplitMix64.hpp"

#include <algorithm>
#include <charconv>

namespace forge {
namespace {

platform::Error scheduleError(const std::string& message) {
  return platform::Error("Forge", 2, message);
}

// Draws uniformly from [low, high], inclusive at both ends. For example low 1 and high 4 take
// next() % 4 in 0..3, giving 1..4. An empty or single-value range returns low without consuming a
// random value.
std::int64_t drawBetween(platform::SplitMix64& random, std::int64_t low, std::int64_t high) {
  if (high <= low) return low;
  return low +
         static_cast<std::int64_t>(random.next() % static_cast<std::uint64_t>(high - low + 1));
}

}  // namespace

Schedule& Schedule::silence(std::int64_t frames) {
  if (frames < 1) throw scheduleError("A silence needs at least one frame");
  segments_.push_back({"", frames});
  return *this;
}

Schedule& Schedule::tone(std::string piece, std::int64_t frames) {
  if (piece.empty() || piece == "_") throw scheduleError("A tone needs a piece name");
  if (frames < 1) throw scheduleError("The tone \"" + piece + "\" needs at least one frame");
  segments_.push_back({std::move(piece), frames});
  return *this;
}

std::int64_t Schedule::frameCount() const noexcept {
  std::int64_t frames = 0;
  for (const auto& segment : segments_) frames += segment.frames;
  return frames;
}

std::int64_t Schedule::sampleCount() const noexcept {
  return frameCount() * kSamplesPerFrame;
}

std::vector<std::int64_t> Schedule::startFrames() const {
  std::vector<std::int64_t> starts;
  std::int64_t frame = 0;
  for (const auto& segment : segments_) {
    starts.push_back(frame);
    frame += segment.frames;
  }
  return starts;
}

Schedule Schedule::parse(std::string_view text) {
  Schedule schedule;
  std::size_t position = 0;
  while (position < text.size()) {
    // Only space, tab and newline separate words; any other character, a carriage return included,
    // becomes part of a word.
    if (text[position] == ' ' || text[position] == '\t' || text[position] == '\n') {
      ++position;
      continue;
    }
    std::size_t end = text.find_first_of(" \t\n", position);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(position, end - position);
    position = end;
    // rfind lets a name contain colons: "a:b:3" is piece "a:b" for 3 frames. A leading colon (no
    // name) or a trailing colon (no count) is rejected.
    std::size_t colon = word.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == word.size()) {
      throw scheduleError("Bad schedule segment \"" + std::string(word) + "\" (want name:frames)");
    }
    std::int64_t frames = 0;
    std::string_view count = word.substr(colon + 1);
    auto [last, error] = std::from_chars(count.data(), count.data() + count.size(), frames);
    // from_chars must consume the whole count, so "3x" and "+3" fail; "-2" and "0" parse but fail
    // the frames < 1 test.
    if (error != std::errc() || last != count.data() + count.size() || frames < 1) {
      throw scheduleError("Bad frame count in schedule segment \"" + std::string(word) + "\"");
    }
    std::string name(word.substr(0, colon));
    // "_" means silence. Any other name goes through tone(), which checks it again.
    if (name == "_") {
      schedule.silence(frames);
    } else {
      schedule.tone(name, frames);
    }
  }
  return schedule;
}

std::string Schedule::toString() const {
  std::string text;
  for (const auto& segment : segments_) {
    if (!text.empty()) text += ' ';
    // Silence is stored with an empty name and written as "_", which parse reads back as silence.
    text += (segment.isSilence() ? std::string("_") : segment.piece) + ":" +
            std::to_string(segment.frames);
  }
  return text;
}

Schedule Schedule::random(const std::vector<std::string>& pieces, std::int64_t frames,
                          std::uint64_t seed, const RandomScheduleOptions& options) {
  if (pieces.empty()) throw scheduleError("A random schedule needs at least one piece");
  if (options.minToneFrames < 1 || options.maxToneFrames < options.minToneFrames ||
      options.minSilenceFrames < 0 || options.maxSilenceFrames < options.minSilenceFrames) {
    throw scheduleError("Bad random schedule options");
  }
  platform::SplitMix64 random(seed);
  Schedule schedule;
  std::int64_t total = 0;
  // Each pass adds an optional gap, then a tone. A gap drawn as 0 is skipped, so two tones touch.
  // Both lengths are clipped to frames - total, so the total ends exactly at frames. For example,
  // with frames 5, a gap of 3 and a drawn tone of 4, the tone becomes 2 and the total is 5. If
  // frames is 0 or less, the schedule is empty.
  while (total < frames) {
    std::int64_t gap = std::min(
        drawBetween(random, options.minSilenceFrames, options.maxSilenceFrames), frames - total);
    if (gap > 0) {
      schedule.silence(gap);
      total += gap;
    }
    if (total >= frames) break;
    // The piece draw sits between the gap draw and the length draw; changing that order changes
    // the schedule produced for every seed.
    const std::string& piece = pieces[random.next() % pieces.size()];
    std::int64_t length =
        std::min(drawBetween(random, options.minToneFrames, options.maxToneFrames), frames - total);
    schedule.tone(piece, length);
    total += length;
  }
  return schedule;
}

}  // namespace forge
