#pragma once

// The window's two colour themes, Dark and Light, and the choice between them: System (the
// default) follows the desktop's colour preference, read from the freedesktop settings portal
// ("org.freedesktop.appearance" / "color-scheme") where one answers on the session bus, else
// from the Qt palette the desktop gives the application, and changes live with either.
//
// Each theme is one style sheet that the main window applies to itself (so it reaches every
// child) and that the dialogs take from the window they are opened over. A control that cannot
// be used looks so in both: its text, and a field's background, are dimmed.

#include <QColor>
#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <optional>

class QDBusPendingCallWatcher;
class QDBusVariant;
class QSettings;

enum class ColorScheme { Dark, Light };
enum class ThemeChoice { System, Dark, Light };

// The stored choice ("System", "Dark", "Light"); an unknown text reads as System.
inline const QString THEME_KEY = QStringLiteral("themeV1");
QString theme_choice_text(ThemeChoice choice);
ThemeChoice theme_choice_from_text(const QString& text);

// The colours of a theme, pair by pair as text is drawn on them.
struct ThemeColors {
    QColor window;
    QColor text;
    QColor label;
    QColor secondary_text;  // the per-file progress line
    QColor field;
    QColor field_text;
    QColor border;
    QColor frame;
    QColor button;
    QColor button_border;
    QColor button_text;
    QColor button_hover;
    QColor button_pressed;
    QColor disabled_text;
    QColor disabled_field;
    QColor disabled_button;
    QColor selection;
    QColor selection_text;
    QColor tooltip;
    QColor tooltip_text;
    QColor alternate_row;
    QColor handle;
    // The logs stay a dark console in both themes: their coloured lines were drawn for it.
    QColor log;
    QColor log_text;
};
const ThemeColors& theme_colors(ColorScheme scheme);

// The window's style sheet of a theme.
QString theme_style_sheet(ColorScheme scheme);
// The dark theme's, as the window has always worn it.
QString dark_theme_style_sheet();
// The sheet of a log view and of the per-file progress line in a theme.
QString log_view_style_sheet(ColorScheme scheme);
QString secondary_line_style_sheet(ColorScheme scheme);

// WCAG's contrast ratio of two colours (1 to 21).
double contrast_ratio(const QColor& a, const QColor& b);

// What the desktop prefers. The portal is asked once, without waiting for it, and then
// listened to; until it answers, and where it answers "no preference" or not at all, the
// lightness of the application palette's window colour decides.
class ColorSchemeWatcher : public QObject {
    Q_OBJECT

  public:
    explicit ColorSchemeWatcher(QDBusConnection bus = QDBusConnection::sessionBus(),
                                QObject* parent = nullptr);
    ~ColorSchemeWatcher() override;

    ColorScheme preferred() const;
    // The portal's preference (absent: none, or no portal).
    std::optional<ColorScheme> portal_preference() const { return portal_; }

  Q_SIGNALS:
    // The preferred scheme may have changed.
    void changed();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private Q_SLOTS:
    void _portal_setting_changed(const QString& name_space, const QString& key,
                                 const QDBusVariant& value);
    void _portal_answered(QDBusPendingCallWatcher* call);

  private:
    void _set_portal(std::optional<ColorScheme> preference);

    QDBusConnection bus_;
    std::optional<ColorScheme> portal_;
};

// The choice of theme, kept in the settings store, and the scheme it gives now.
class ThemeController : public QObject {
    Q_OBJECT

  public:
    ThemeController(QSettings& settings, ColorSchemeWatcher* watcher, QObject* parent = nullptr);

    ThemeChoice choice() const { return choice_; }
    // Stores the choice at once and applies it.
    void set_choice(ThemeChoice choice);
    ColorScheme scheme() const { return scheme_; }

  Q_SIGNALS:
    void scheme_changed(ColorScheme scheme);

  private:
    void _update();

    QSettings& settings_;
    ColorSchemeWatcher* watcher_;
    ThemeChoice choice_ = ThemeChoice::System;
    ColorScheme scheme_ = ColorScheme::Dark;
};
