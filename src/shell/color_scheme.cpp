// The desktop's colour scheme through the settings portal.
#include "shell/color_scheme.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QJsonDocument>
#include <QJsonObject>

namespace lumra::shell {
namespace {

// Asks the settings portal for the colour scheme without blocking, then follows its change signal.
// The read's answer and the signal both go through the same conversion into one stored scheme, and
// listeners hear only real changes. The remaining functions turn a scheme into the page's word and
// JSON text.
const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

// Read (the portal's first version) wraps the value in one more variant than ReadOne.
QVariant unwrap(QVariant value) {
  // A Read answer takes two rounds here, a ReadOne answer one, and a signal's already opened value
  // none; the cap of four bounds deeper nesting.
  for (int depth = 0; depth < 4 && value.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth)
    value = qvariant_cast<QDBusVariant>(value).variant();
  return value;
}

}  // namespace

ColorScheme color_scheme_from_portal(const QVariant& value) {
  const QVariant plain = unwrap(value);
  // The type must match exactly: a signed 1 or the text "1" gives none rather than being
  // converted.
  if (plain.metaType() != QMetaType::fromType<uint>()) return ColorScheme::none;
  switch (plain.toUInt()) {
    case 1: return ColorScheme::dark;
    case 2: return ColorScheme::light;
    default: return ColorScheme::none;
  }
}

QString color_scheme_word(ColorScheme scheme) {
  switch (scheme) {
    case ColorScheme::dark: return QStringLiteral("dark");
    case ColorScheme::light: return QStringLiteral("light");
    case ColorScheme::none: break;
  }
  return QStringLiteral("none");
}

QString desktop_state_json(ColorScheme scheme, std::optional<bool> sealed) {
  const QJsonObject state{
      {QStringLiteral("colorScheme"), color_scheme_word(scheme)},
      {QStringLiteral("sessionSealed"), sealed ? QJsonValue(*sealed) : QJsonValue(QJsonValue::Null)},
  };
  return QString::fromUtf8(QJsonDocument(state).toJson(QJsonDocument::Compact));
}

DesktopColorScheme::DesktopColorScheme(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
  if (!bus_.isConnected()) return;
  // Subscribing before reading leaves no gap in which a change could be missed by both.
  bus_.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
               SLOT(on_setting_changed(QString, QString, QDBusVariant)));
  read(QStringLiteral("ReadOne"));
}

void DesktopColorScheme::read(const QString& method) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
  call << kNamespace << kKey;
  // The watcher is a child of this object, which is also the connection's context, so no answer
  // arrives after destruction.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, method](QDBusPendingCallWatcher* done) {
    // Deferred because the watcher is still emitting its signal.
    done->deleteLater();
    const QDBusPendingReply<QDBusVariant> reply = *done;
    if (reply.isError()) {
      // Portals before version 2 have Read only.
      if (method == QStringLiteral("ReadOne") && reply.error().type() == QDBusError::UnknownMethod)
        read(QStringLiteral("Read"));
      return;
    }
    // A change signalled while the read was on its way is newer than its answer.
    if (!heard_change_) take(color_scheme_from_portal(reply.argumentAt(0)));
  });
}

void DesktopColorScheme::on_setting_changed(const QString& name_space, const QString& key, const QDBusVariant& value) {
  if (name_space != kNamespace || key != kKey) return;
  // Set even if the scheme turns out equal, since a late read answer would still be older.
  heard_change_ = true;
  take(color_scheme_from_portal(value.variant()));
}

void DesktopColorScheme::take(ColorScheme scheme) {
  // As the scheme starts as none, a first answer of none emits nothing.
  if (scheme == scheme_) return;
  scheme_ = scheme;
  Q_EMIT changed(scheme);
}

}  // namespace lumra::shell
