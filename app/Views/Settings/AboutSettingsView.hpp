#pragma once
// The About pane: the signature mark, "Dictello" and its version, the time saved and the
// words dictated (only once there are any, following the stored total as dictations
// add to it), a statement of what the product is, a link to its web site, and a line that
// names the speech models and their licence.
// The desktop's services are not owned and must outlive the pane.
// Thread safety: main thread only.

#include "platform/desktop/DesktopServices.hpp"

#include <QLocale>
#include <QPainterPath>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <string_view>

class QLabel;

namespace dictello {

// The mark: the signature curve in 50 segments across rect.
struct SignatureAboutIcon {
  QPainterPath path(const QRectF& rect) const;
};

class AboutSettingsView : public QWidget {
 public:
  static constexpr std::string_view siteAddress = "https://dictello.example";
  static constexpr std::string_view siteLabel = "dictello.example";

  // "saved · " and the total grouped by locale's digit grouping, then " words dictated".
  static QString wordsLine(std::int64_t totalWords, const QLocale& locale);

  explicit AboutSettingsView(platform::DesktopServices desktop, QWidget* parent = nullptr);
  ~AboutSettingsView() override;

 private:
  void refresh();

  platform::DesktopServices desktop_;
  QWidget* timeSavedBlock_ = nullptr;
  QLabel* timeSaved_ = nullptr;
  QLabel* words_ = nullptr;
  platform::CancelToken totalObserver_;
};

}  // namespace dictello
