/*
 * Holds the dark and light colour tables, builds the style sheets from them and decides which
 * scheme applies. ColorSchemeWatcher learns the desktop's preference from the settings portal over
 * D-Bus and falls back on the application's palette while the portal has given none.
 * ThemeController combines that with the stored choice: Dark and Light are fixed, System follows
 * the watcher. Each change ends in ThemeController::_update, which emits scheme_changed only when
 * the resulting scheme differs. The application object must exist before a watcher is built.
 */
#include "ui/theme.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QSettings>

#include <cmath>

namespace {

// Names of the desktop portal's settings interface. The same namespace and key are used to ask for
// the value and to filter the change signals, so both paths follow one setting.
const char* const kPortalService = "org.freedesktop.portal.Desktop";
const char* const kPortalPath = "/org/freedesktop/portal/desktop";
const char* const kPortalInterface = "org.freedesktop.portal.Settings";
const char* const kAppearanceNamespace = "org.freedesktop.appearance";
const char* const kColorSchemeKey = "color-scheme";

// The dark theme's colours are the window's as they have always been.
const ThemeColors kDark{
    QColor(0x2E, 0x2E, 0x2E),  // window
    QColor(0xE0, 0xE0, 0xE0),  // text
    QColor(0xC0, 0xC0, 0xC0),  // label
    QColor(0xA0, 0xA0, 0xA0),  // secondary_text
    QColor(0x3C, 0x3F, 0x41),  // field
    QColor(0xF0, 0xF0, 0xF0),  // field_text
    QColor(0x5A, 0x5A, 0x5A),  // border
    QColor(0x4A, 0x4A, 0x4A),  // frame
    QColor(0x55, 0x55, 0x55),  // button
    QColor(0x6A, 0x6A, 0x6A),  // button_border
    QColor(0xF0, 0xF0, 0xF0),  // button_text
    QColor(0x65, 0x65, 0x65),  // button_hover
    QColor(0x4A, 0x4A, 0x4A),  // button_pressed
    QColor(0x88, 0x88, 0x88),  // disabled_text
    QColor(0x33, 0x33, 0x33),  // disabled_field
    QColor(0x40, 0x40, 0x40),  // disabled_button
    QColor(0x00, 0x7A, 0xCC),  // selection
    QColor(0xFF, 0xFF, 0xFF),  // selection_text
    QColor(0x4A, 0x4A, 0x4A),  // tooltip
    QColor(0xF0, 0xF0, 0xF0),  // tooltip_text
    QColor(0x35, 0x35, 0x35),  // alternate_row
    QColor(0x5A, 0x5A, 0x5A),  // handle
    QColor(0x3C, 0x3F, 0x41),  // log
    QColor(0xF0, 0xF0, 0xF0),  // log_text
};

// The light theme: near-black text on light greys, control borders at 3:1 against what they
// stand on, a blue selection with white text.
const ThemeColors kLight{
    QColor(0xF3, 0xF3, 0xF3),  // window
    QColor(0x1E, 0x1E, 0x1E),  // text
    QColor(0x3A, 0x3A, 0x3A),  // label
    QColor(0x55, 0x55, 0x55),  // secondary_text
    QColor(0xFF, 0xFF, 0xFF),  // field
    QColor(0x1E, 0x1E, 0x1E),  // field_text
    QColor(0x8A, 0x8A, 0x8A),  // border
    QColor(0xC4, 0xC4, 0xC4),  // frame
    QColor(0xE3, 0xE3, 0xE3),  // button
    QColor(0x8A, 0x8A, 0x8A),  // button_border
    QColor(0x1E, 0x1E, 0x1E),  // button_text
    QColor(0xD6, 0xD6, 0xD6),  // button_hover
    QColor(0xC6, 0xC6, 0xC6),  // button_pressed
    QColor(0x8C, 0x8C, 0x8C),  // disabled_text
    QColor(0xEA, 0xEA, 0xEA),  // disabled_field
    QColor(0xEA, 0xEA, 0xEA),  // disabled_button
    QColor(0x00, 0x5A, 0x9E),  // selection
    QColor(0xFF, 0xFF, 0xFF),  // selection_text
    QColor(0xFF, 0xFF, 0xFF),  // tooltip
    QColor(0x1E, 0x1E, 0x1E),  // tooltip_text
    QColor(0xF7, 0xF7, 0xF7),  // alternate_row
    QColor(0xC4, 0xC4, 0xC4),  // handle
    QColor(0x3C, 0x3F, 0x41),  // log
    QColor(0xF0, 0xF0, 0xF0),  // log_text
};

// Gives the form "#2E2E2E", without alpha. It contains no @, so a colour already put into the
// style sheet can't be mistaken for a placeholder by a later replacement.
QString hex(const QColor& color) {
    return color.name(QColor::HexRgb).toUpper();
}

// Turns one sRGB component from 0 to 255 into linear light from 0 to 1. Very dark values take the
// straight part of the curve: 10 / 255 is about 0.0392 and is divided by 12.92, while 11 / 255,
// about 0.0431, goes through the power.
double channel(double value) {
    value /= 255.0;
    return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

// The weights add up to 1, so black gives 0 and white gives 1; green counts most, as the eye is
// most sensitive to it.
double luminance(const QColor& color) {
    return 0.2126 * channel(color.red()) + 0.7152 * channel(color.green()) +
           0.0722 * channel(color.blue());
}

// An empty result covers a value that isn't a number, "no preference" and numbers not known here.
// In each of these cases the watcher goes back to the palette. The value is taken by copy because
// it is unwrapped in place.
std::optional<ColorScheme> scheme_of_portal_value(QVariant value) {
    // Read answers a variant within a variant; the signal a single one.
    while (value.userType() == qMetaTypeId<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    bool ok = false;
    const uint preference = value.toUInt(&ok);
    if (!ok) {
        return std::nullopt;
    }
    // 0: no preference, 1: dark, 2: light.
    switch (preference) {
        case 1:
            return ColorScheme::Dark;
        case 2:
            return ColorScheme::Light;
        default:
            return std::nullopt;
    }
}

}  // namespace

// These words are what set_choice stores, so they must match theme_choice_from_text; they are not
// meant for translation.
QString theme_choice_text(ThemeChoice choice) {
    switch (choice) {
        case ThemeChoice::Dark:
            return QStringLiteral("Dark");
        case ThemeChoice::Light:
            return QStringLiteral("Light");
        case ThemeChoice::System:
            break;
    }
    return QStringLiteral("System");
}

// The comparison is exact. A missing setting arrives as an empty string and gives System, and so
// does "dark" in lower case.
ThemeChoice theme_choice_from_text(const QString& text) {
    if (text == QLatin1String("Dark")) {
        return ThemeChoice::Dark;
    }
    if (text == QLatin1String("Light")) {
        return ThemeChoice::Light;
    }
    return ThemeChoice::System;
}

// Returns a reference to one of the two constant tables, so callers may keep it without copying.
const ThemeColors& theme_colors(ColorScheme scheme) {
    return scheme == ColorScheme::Light ? kLight : kDark;
}

// The result doesn't depend on the order of the colours. Equal colours give 1, black against white
// gives 1.05 / 0.05 = 21, and the added 0.05 keeps the divisor above zero for black.
double contrast_ratio(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QString theme_style_sheet(ColorScheme scheme) {
    // The sheet is written once with @names standing for colours, which are filled in from this
    // scheme's table at the end. Sizes and spacing are thus the same in both schemes.
    const ThemeColors& c = theme_colors(scheme);
    QString sheet = QStringLiteral(
        "QWidget {\n"
        "    background-color: @window;\n"
        "    color: @text;\n"
        "    font-family: Segoe UI, Arial, sans-serif;\n"
        "    font-size: 10pt;\n"
        "}\n"
        "QLineEdit, QListWidget {\n"
        "    background-color: @field;\n"
        "    border: 1px solid @border;\n"
        "    padding: 5px;\n"
        "    color: @field_text;\n"
        "    border-radius: 4px;\n"
        "}\n"
        "QTextEdit {\n"
        "    background-color: @field;\n"
        "    border: 1px solid @border;\n"
        "    padding: 5px;\n"
        "    color: @field_text;\n"
        "    border-radius: 4px;\n"
        "}\n"
        "QPushButton {\n"
        "    background-color: @button;\n"
        "    color: @button_text;\n"
        "    border: 1px solid @button_border;\n"
        "    padding: 6px 12px;\n"
        "    border-radius: 4px;\n"
        "    min-height: 22px;\n"
        "}\n"
        "QPushButton:hover {\n"
        "    background-color: @button_hover;\n"
        "    border: 1px solid @border;\n"
        "}\n"
        "QPushButton:pressed {\n"
        "    background-color: @button_pressed;\n"
        "}\n"
        "QPushButton:disabled {\n"
        "    background-color: @disabled_button;\n"
        "    color: @disabled_text;\n"
        "    border-color: @button;\n"
        "}\n"
        "QLabel {\n"
        "    font-weight: bold;\n"
        "    padding-top: 4px;\n"
        "    padding-bottom: 2px;\n"
        "    color: @label;\n"
        "}\n"
        "QRadioButton, QCheckBox {\n"
        "    spacing: 5px;\n"
        "    color: @text;\n"
        "    padding-top: 4px;\n"
        "    padding-bottom: 4px;\n"
        "}\n"
        "QRadioButton::indicator, QCheckBox::indicator {\n"
        "    width: 14px;\n"
        "    height: 14px;\n"
        "}\n"
        // A control that cannot be used looks so: the rules above would keep its text bright.
        "QLabel:disabled, QRadioButton:disabled, QCheckBox:disabled {\n"
        "    color: @disabled_text;\n"
        "}\n"
        "QLineEdit:disabled, QListWidget:disabled, QTextEdit:disabled {\n"
        "    background-color: @disabled_field;\n"
        "    color: @disabled_text;\n"
        "    border-color: @frame;\n"
        "}\n"
        "QListWidget {\n"
        "    alternate-background-color: @alternate_row;\n"
        "    border: 1px solid @border;\n"
        "}\n"
        "QListWidget::item:selected {\n"
        "    background-color: @selection;\n"
        "    color: @selection_text;\n"
        "}\n"
        "QToolTip {\n"
        "    background-color: @tooltip;\n"
        "    color: @tooltip_text;\n"
        "    border: 1px solid @button_border;\n"
        "    padding: 4px;\n"
        "    border-radius: 3px;\n"
        "}\n"
        "QSplitter::handle {\n"
        "    background-color: @handle;\n"
        "}\n"
        "QSplitter::handle:horizontal {\n"
        "    width: 5px;\n"
        "}\n"
        "QSplitter::handle:vertical {\n"
        "    height: 5px;\n"
        "}\n"
        "QFrame[frameShape=\"4\"], QFrame[frameShape=\"5\"] {\n"
        "    border: 1px solid @frame;\n"
        "    border-radius: 3px;\n"
        "}\n");
    // Longest names first, so that no name is replaced inside a longer one.
    const std::pair<const char*, QColor> names[] = {
        {"@disabled_button", c.disabled_button},
        {"@disabled_field", c.disabled_field},
        {"@disabled_text", c.disabled_text},
        {"@selection_text", c.selection_text},
        {"@button_pressed", c.button_pressed},
        {"@alternate_row", c.alternate_row},
        {"@button_border", c.button_border},
        {"@tooltip_text", c.tooltip_text},
        {"@button_hover", c.button_hover},
        {"@button_text", c.button_text},
        {"@field_text", c.field_text},
        {"@selection", c.selection},
        {"@tooltip", c.tooltip},
        {"@window", c.window},
        {"@button", c.button},
        {"@border", c.border},
        {"@handle", c.handle},
        {"@field", c.field},
        {"@label", c.label},
        {"@frame", c.frame},
        {"@text", c.text},
    };
    // Each pass replaces a name throughout the sheet. Were "@button" handled before
    // "@button_hover", the dark sheet would end up with "#555555_hover", which is no colour. A new
    // placeholder needs a row above any shorter name it begins with; without a row it stays in the
    // sheet as written.
    for (const auto& [name, color] : names) {
        sheet.replace(QLatin1String(name), hex(color));
    }
    return sheet;
}

QString dark_theme_style_sheet() {
    return theme_style_sheet(ColorScheme::Dark);
}

// The log looks the same under both schemes: the two tables hold equal log and log_text colours,
// and the border is taken from the dark table whichever scheme is asked for.
QString log_view_style_sheet(ColorScheme scheme) {
    const ThemeColors& c = theme_colors(scheme);
    return QStringLiteral(
               "QTextEdit { background-color: %1; border: 1px solid %2; padding: 5px; "
               "color: %3; border-radius: 4px; font-family: Consolas, Courier New, monospace; "
               "font-size: 9.5pt; }")
        .arg(hex(c.log), hex(theme_colors(ColorScheme::Dark).border), hex(c.log_text));
}

// Bare declarations without a selector, for setting on the one widget that shows the line.
QString secondary_line_style_sheet(ColorScheme scheme) {
    return QStringLiteral("padding-top: 2px; font-style: italic; color: %1;")
        .arg(hex(theme_colors(scheme).secondary_text));
}

// ---- What the desktop prefers ----

ColorSchemeWatcher::ColorSchemeWatcher(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
    // Needed to hear of palette changes, which serve as the source of the preference when the
    // portal gives none.
    QCoreApplication::instance()->installEventFilter(this);
    // Without a session on the bus portal_ stays empty, and preferred goes by the palette.
    if (!bus_.isConnected()) {
        return;
    }
    // Subscribed before the value is asked for, so a change made in between isn't missed. The slot
    // is named by a string that Qt checks at run time: after changing the slot's name or parameter
    // types, change this text too, as the compiler won't notice.
    bus_.connect(QLatin1String(kPortalService), QLatin1String(kPortalPath),
                 QLatin1String(kPortalInterface), QStringLiteral("SettingChanged"), this,
                 SLOT(_portal_setting_changed(QString, QString, QDBusVariant)));
    QDBusMessage read =
        QDBusMessage::createMethodCall(QLatin1String(kPortalService), QLatin1String(kPortalPath),
                                       QLatin1String(kPortalInterface), QStringLiteral("Read"));
    read << QString::fromLatin1(kAppearanceNamespace) << QString::fromLatin1(kColorSchemeKey);
    // Never waited for: the window shows at once, and follows the answer when it comes.
    auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(read, 5000), this);
    // The call is given 5000 ms; running out of time also ends in finished, with an error reply.
    // The call watcher is a child of this object, so it can't outlive it and call back into a
    // destroyed one.
    connect(call, &QDBusPendingCallWatcher::finished, this, &ColorSchemeWatcher::_portal_answered);
}

// The application object may already be gone when the watcher is destroyed, so it is checked
// before use.
ColorSchemeWatcher::~ColorSchemeWatcher() {
    if (QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->removeEventFilter(this);
    }
}

// The portal's word comes first. Otherwise the window colour of the palette decides by its
// lightness from 0 to 255: a grey of 46 counts as dark, one of 243 as light, and 128 itself as
// light.
ColorScheme ColorSchemeWatcher::preferred() const {
    if (portal_) {
        return *portal_;
    }
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128
               ? ColorScheme::Dark
               : ColorScheme::Light;
}

bool ColorSchemeWatcher::eventFilter(QObject* watched, QEvent* event) {
    // A filter on the application sees the events of other objects too, so the check on watched
    // keeps to the application's own. Once the portal has given a preference a palette change
    // can't alter the answer, and nothing is emitted.
    if (event->type() == QEvent::ApplicationPaletteChange &&
        watched == QCoreApplication::instance() && !portal_) {
        Q_EMIT changed();
    }
    // The event is just observed and goes on to its receiver.
    return false;
}

void ColorSchemeWatcher::_portal_answered(QDBusPendingCallWatcher* call) {
    // Deleted later because this slot runs from the call object's own signal; the reply is still
    // read from it below.
    call->deleteLater();
    const QDBusMessage reply = call->reply();
    // An error, such as no portal running or the time running out, leaves portal_ as it is: empty
    // unless a change signal has already filled it.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return;
    }
    _set_portal(scheme_of_portal_value(reply.arguments().first()));
}

void ColorSchemeWatcher::_portal_setting_changed(const QString& name_space, const QString& key,
                                                 const QDBusVariant& value) {
    // The portal reports changes of other settings through the same signal; those are ignored.
    if (name_space == QLatin1String(kAppearanceNamespace) &&
        key == QLatin1String(kColorSchemeKey)) {
        _set_portal(scheme_of_portal_value(value.variant()));
    }
}

// An empty preference is stored as well and hands the decision back to the palette. The signal
// goes out even if nothing differs, as the receiver compares the schemes itself.
void ColorSchemeWatcher::_set_portal(std::optional<ColorScheme> preference) {
    portal_ = preference;
    Q_EMIT changed();
}

// ---- The choice ----

ThemeController::ThemeController(QSettings& settings, ColorSchemeWatcher* watcher, QObject* parent)
    : QObject(parent), settings_(settings), watcher_(watcher) {
    // The settings object is held by reference and must outlive the controller.
    choice_ = theme_choice_from_text(settings_.value(THEME_KEY).toString());
    // Set directly, without a signal, since nobody can be connected during construction; the first
    // scheme has to be read from the controller.
    scheme_ = choice_ == ThemeChoice::Light  ? ColorScheme::Light
              : choice_ == ThemeChoice::Dark ? ColorScheme::Dark
                                             : watcher_->preferred();
    // Connected under a fixed choice too, so a later switch to System needs no extra step. Until
    // then _update finds the same scheme and stays silent.
    connect(watcher_, &ColorSchemeWatcher::changed, this, &ThemeController::_update);
}

// The choice is saved even if the look stays the same: going from System on a dark desktop to Dark
// stores the new word but emits nothing. The sync writes it out at once instead of waiting for Qt
// to do so.
void ThemeController::set_choice(ThemeChoice choice) {
    choice_ = choice;
    settings_.setValue(THEME_KEY, theme_choice_text(choice));
    settings_.sync();
    _update();
}

void ThemeController::_update() {
    const ColorScheme scheme = choice_ == ThemeChoice::Light  ? ColorScheme::Light
                               : choice_ == ThemeChoice::Dark ? ColorScheme::Dark
                                                              : watcher_->preferred();
    // Drops repeats, so that listeners don't restyle the window for nothing. scheme_ is updated
    // before the signal, and a listener that asks the controller already finds the new value.
    if (scheme != scheme_) {
        scheme_ = scheme;
        Q_EMIT scheme_changed(scheme_);
    }
}
