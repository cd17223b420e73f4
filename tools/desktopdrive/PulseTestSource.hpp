#pragma once
// A capture source of a program's own on the session's PulseAudio server (PULSE_SERVER), so
// tests (or the demo) running at the same time never hear each other. Two kinds:
//   sine: a source that produces a sine tone at its rate, in real time;
//   fed:  a pipe source of 32-bit float mono at a given rate, fed in real time by a thread
//         of this object: silence from the start, and whatever play() queues, in order,
//         1,024 frames at a time (so a capture hears it within one buffer).
// The module is unloaded when the object goes, or by unload().
// Throws std::runtime_error when the server cannot be reached or refuses the module.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace desktopdrive {

class PulseTestSource {
 public:
  // name: the source's name; empty for a name no other program uses.
  static std::unique_ptr<PulseTestSource> sine(std::uint32_t rate, std::uint32_t frequency,
                                               std::string name = {});
  static std::unique_ptr<PulseTestSource> fed(std::uint32_t rate, std::string name = {});
  ~PulseTestSource();
  PulseTestSource(const PulseTestSource&) = delete;
  PulseTestSource& operator=(const PulseTestSource&) = delete;

  // The name to record from.
  const std::string& sourceName() const { return sourceName_; }
  // Fed kind only: queues mono samples to play after what is queued already; returns at
  // once (the feeder plays them out in real time afterwards).
  void play(const std::vector<float>& samples);
  // Fed kind only: how many queued samples the feeder has still to write out; 0 once all
  // that play() queued has gone to the server.
  std::size_t queuedFrames() const;
  // Ends every recording stream on this source from the server's side, as when a device
  // or the server gives out under a running capture.
  void killRecordingStreams();
  // Removes the module now (recording streams on it move to another source, if any).
  void unload();

 private:
  struct Connection;
  struct Feeder;
  PulseTestSource(std::unique_ptr<Connection> connection, std::string module, std::string args,
                  std::string sourceName);

  std::unique_ptr<Connection> connection_;
  std::uint32_t moduleIndex_ = 0;
  bool loaded_ = false;
  std::string sourceName_;
  std::unique_ptr<Feeder> feeder_;
};

}  // namespace desktopdrive
