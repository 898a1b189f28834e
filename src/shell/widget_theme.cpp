// The Qt widgets' colour scheme and palette.
#include "shell/widget_theme.hpp"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleHints>
#include <memory>

namespace lumra::shell {
namespace {

QPalette dark_palette() {
  QPalette p;
  const QColor window(0x20, 0x22, 0x27), base(0x17, 0x19, 0x1d), text(0xe8, 0xea, 0xed);
  const QColor disabled(0x80, 0x84, 0x8c), highlight(0x3d, 0x7e, 0xe6);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::ToolTipBase, window);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, window);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::white);
  p.setColor(QPalette::Highlight, highlight);
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, highlight);
  p.setColor(QPalette::PlaceholderText, disabled);
  p.setColor(QPalette::Disabled, QPalette::Text, disabled);
  p.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
  return p;
}

// The style the program started with (the platform's), kept for "system".
const QString& original_style() {
  static const QString name = qApp->style()->name();
  return name;
}

void use_style(const QString& name) {
  if (qApp->style()->name().compare(name, Qt::CaseInsensitive) != 0)
    QApplication::setStyle(QStyleFactory::create(name));
}

}  // namespace

Qt::ColorScheme widget_color_scheme(base::Theme theme, ColorScheme desktop) {
  switch (theme) {
    case base::Theme::dark: return Qt::ColorScheme::Dark;
    case base::Theme::light: return Qt::ColorScheme::Light;
    case base::Theme::system: break;
  }
  switch (desktop) {
    case ColorScheme::dark: return Qt::ColorScheme::Dark;
    case ColorScheme::light: return Qt::ColorScheme::Light;
    case ColorScheme::none: break;
  }
  return Qt::ColorScheme::Unknown;
}

void apply_widget_theme(base::Theme theme, ColorScheme desktop) {
  const QString& started_with = original_style();
  const Qt::ColorScheme scheme = widget_color_scheme(theme, desktop);
  // Where the platform theme can, its own parts (window frames, native dialogs) follow too.
  QGuiApplication::styleHints()->setColorScheme(scheme);
  // An explicit choice draws with Fusion, which takes any palette; "system" keeps the platform's
  // style and only changes its colours when the desktop states a scheme the platform may not
  // have passed on.
  use_style(theme == base::Theme::system ? started_with : QStringLiteral("Fusion"));
  switch (scheme) {
    case Qt::ColorScheme::Dark:
      QApplication::setPalette(dark_palette());
      break;
    case Qt::ColorScheme::Light: {
      const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
      QApplication::setPalette(fusion->standardPalette());
      break;
    }
    case Qt::ColorScheme::Unknown:
      QApplication::setPalette(QPalette());
      break;
  }
}

}  // namespace lumra::shell
