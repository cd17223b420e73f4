#pragma once
// A folder of screenshots of the real screen: each one is the part of the screen that a
// window (or a few) covers, as the display shows it, saved as a compressed PNG under a
// name of the caller's.
// Thread safety: the GUI thread only.

#include <QRect>
#include <QString>

#include <filesystem>
#include <initializer_list>
#include <vector>

class QWidget;

namespace dictellodemo {

class Screenshots {
 public:
  // Makes the folder when it is missing. Throws std::filesystem::filesystem_error when
  // it cannot be made.
  explicit Screenshots(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }
  const std::vector<std::filesystem::path>& saved() const { return saved_; }

  // Saves `<name>.png`: the screen within the windows' frames (and any extra
  // rectangles), grown by margin and kept on the screen. Throws std::runtime_error when
  // nothing is on screen there or the file cannot be written.
  void save(const QString& name, std::initializer_list<const QWidget*> windows,
            std::initializer_list<QRect> extra = {}, int margin = 0);

 private:
  std::filesystem::path folder_;
  std::vector<std::filesystem::path> saved_;
};

}  // namespace dictellodemo
