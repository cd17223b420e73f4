/*
 * Keeps DefaultsValue variants in an INI file through one QSettings, with every call under one
 * mutex. toVariant turns each alternative into a QVariant on the way in, and fromVariant maps what
 * QSettings hands back onto the alternatives on the way out. Each change is synced to disk at
 * once, and only the first failed sync is logged.
 */
#include "platform/desktop/qt/QtUserDefaults.hpp"

#include "platform/base/Environment.hpp"

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <type_traits>

namespace platform {
namespace {

QString toQString(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The final else branch takes the one alternative left, the byte sequence, and copies it through
// data() and size().
QVariant toVariant(const DefaultsValue& value) {
  return std::visit(
      [](const auto& x) -> QVariant {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return QVariant(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return QVariant(static_cast<qlonglong>(x));
        } else if constexpr (std::is_same_v<T, double>) {
          return QVariant(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return QVariant(toQString(x));
        } else {
          return QVariant(QByteArray(reinterpret_cast<const char*>(x.data()),
                                     static_cast<qsizetype>(x.size())));
        }
      },
      value);
}

// Typed cases catch values QSettings still holds with their written type. Text read from the file
// falls through to the default branch.
DefaultsValue fromVariant(const QVariant& v) {
  switch (v.metaType().id()) {
    case QMetaType::Bool:
      return v.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
      // Every integer width is widened to the variant's single int64 alternative.
      return static_cast<std::int64_t>(v.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
      return v.toDouble();
    case QMetaType::QByteArray: {
      const QByteArray bytes = v.toByteArray();
      return Bytes(bytes.begin(), bytes.end());
    }
    case QMetaType::QStringList:
      // A text with commas that was written unquoted by another writer.
      return v.toStringList().join(QStringLiteral(", ")).toStdString();
    default:
      return v.toString().toStdString();
  }
}

}  // namespace

// IniFormat is used on every platform, so the store is always a plain INI file at the given path.
struct QtUserDefaults::Store {
  explicit Store(const std::filesystem::path& file)
      : settings(QString::fromStdString(file.string()), QSettings::IniFormat) {}
  QSettings settings;
};

std::filesystem::path QtUserDefaults::defaultFile() {
  std::filesystem::path base;
  // For example, XDG_CONFIG_HOME=/x gives a file under /x. An empty or relative value falls back
  // to HOME.
  if (auto config = environmentValue("XDG_CONFIG_HOME");
      config && !config->empty() && std::filesystem::path(*config).is_absolute()) {
    base = *config;
  } else {
    // With HOME unset as well, the base is /.config.
    base = std::filesystem::path(environmentValue("HOME").value_or("/")) / ".config";
  }
  return base / "Dictello" / "Dictello.conf";
}

// The environment is read once, here. file_ keeps that path even if the environment changes later.
QtUserDefaults::QtUserDefaults(LogSink log) : QtUserDefaults(defaultFile(), std::move(log)) {}

QtUserDefaults::QtUserDefaults(const std::filesystem::path& file, LogSink log)
    : file_(file), log_(std::move(log)), store_(std::make_unique<Store>(file)) {}

QtUserDefaults::~QtUserDefaults() = default;

std::optional<DefaultsValue> QtUserDefaults::value(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const QString name = toQString(key);
  // Without this check, a missing key would come back as an empty text, because an invalid
  // QVariant's toString is "".
  if (!store_->settings.contains(name)) return std::nullopt;
  return fromVariant(store_->settings.value(name));
}

void QtUserDefaults::setValue(std::string_view key, const DefaultsValue& value) {
  std::lock_guard lock(mutex_);
  store_->settings.setValue(toQString(key), toVariant(value));
  // Called with the lock still held, as syncAfterChanging requires.
  syncAfterChanging(key);
}

void QtUserDefaults::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  store_->settings.remove(toQString(key));
  // Removing a key that is not there still syncs.
  syncAfterChanging(key);
}

void QtUserDefaults::syncAfterChanging(std::string_view key) {
  store_->settings.sync();
  // QSettings keeps the first failure as its status for good, so only that one is told.
  const QSettings::Status status = store_->settings.status();
  // After the first failure is logged, later ones stay silent, whatever their key.
  if (status == QSettings::NoError || failureLogged_) return;
  failureLogged_ = true;
  if (!log_) return;
  // QSettings has only one other failure status, FormatError, and it is described here.
  const char* reason = status == QSettings::AccessError ? "it or its folder cannot be written"
                                                        : "its contents are not a settings file";
  log_("Could not save the settings file " + file_.string() + " (" + reason + "): the change to " +
       std::string(key) + " and any later one hold only until the application quits");
}

}  // namespace platform
