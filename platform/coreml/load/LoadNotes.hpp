#pragma once
// What the load chose that its log should say (MLModelBackend::loadNotes): each step of the
// load adds the words of a decision where it takes it, in the order the steps run.
// Thread safety: written on the loading thread; once the load is done, const access may be
// shared.

#include <string>
#include <utility>
#include <vector>

namespace platform {

class LoadNotes {
 public:
  void add(std::string note) { notes_.push_back(std::move(note)); }
  const std::vector<std::string>& all() const noexcept { return notes_; }

 private:
  std::vector<std::string> notes_;
};

}  // namespace platform
