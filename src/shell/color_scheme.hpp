// The desktop's colour scheme from the settings portal (org.freedesktop.portal.Settings,
// org.freedesktop.appearance color-scheme), read at start and followed as it changes.
#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <QVariant>
#include <optional>

class QDBusMessage;
class QDBusPendingCallWatcher;

namespace lumra::shell {

enum class ColorScheme { none, dark, light };

// The portal's value: 1 prefers dark, 2 prefers light; 0, any other number and any other type
// is no preference.
ColorScheme color_scheme_from_portal(const QVariant& value);
// The page's word for it: "dark", "light" or "none".
QString color_scheme_word(ColorScheme scheme);

// What the page hears of the desktop (the shell API's desktop() and the event "desktop"):
// {"colorScheme": "dark" | "light" | "none", "sessionSealed": true | false | null}, where
// `sealed` none means nothing was stored or read through the keyring yet.
QString desktop_state_json(ColorScheme scheme, std::optional<bool> sealed);

// Watches the portal on `bus`. Without a portal (or without a bus) the scheme stays none.
class DesktopColorScheme : public QObject {
  Q_OBJECT
 public:
  explicit DesktopColorScheme(QDBusConnection bus, QObject* parent = nullptr);
  ColorScheme scheme() const { return scheme_; }

 Q_SIGNALS:
  void changed(lumra::shell::ColorScheme scheme);

 private Q_SLOTS:
  void on_setting_changed(const QString& name_space, const QString& key, const QDBusVariant& value);

 private:
  void read(const QString& method);
  void take(ColorScheme scheme);

  QDBusConnection bus_;
  ColorScheme scheme_ = ColorScheme::none;
  bool heard_change_ = false;
};

}  // namespace lumra::shell
