// The colour themes: the contrast of their colours, controls that cannot be used looking so in
// both, the choice kept in the settings store, and the System theme following the desktop's
// preference live (from the Qt palette, and from the settings portal on a session bus of the
// test's own).

#include "download_fixture.h"

#include "guides/tour_dialog.h"
#include "ui/cycle_button.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

using namespace window_download_test;

// How many pixels of the image are within a small distance of the colour.
int pixels_near(const QImage& image, const QColor& color) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (std::abs(pixel.red() - color.red()) <= 6 &&
                std::abs(pixel.green() - color.green()) <= 6 &&
                std::abs(pixel.blue() - color.blue()) <= 6) {
                ++count;
            }
        }
    }
    return count;
}

// The text of an enabled control is drawn in its colour; once disabled, none of it is, and the
// theme's dimmed colour is.
void expect_looks_disabled(QWidget* control, const QColor& enabled_text,
                           const QColor& disabled_text, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(control->isEnabled());
    const QImage disabled = control->grab().toImage();
    EXPECT_EQ(pixels_near(disabled, enabled_text), 0);
    EXPECT_GT(pixels_near(disabled, disabled_text), 0);
}

TEST(ThemeColours, TextMeetsAAContrastAndDisabledTextIsDimmer) {
    for (ColorScheme scheme : {ColorScheme::Dark, ColorScheme::Light}) {
        const ThemeColors& c = theme_colors(scheme);
        SCOPED_TRACE(scheme == ColorScheme::Dark ? "dark" : "light");
        const struct {
            const char* what;
            QColor text;
            QColor background;
        } text_pairs[] = {
            {"text", c.text, c.window},
            {"label", c.label, c.window},
            {"secondary line", c.secondary_text, c.window},
            {"field", c.field_text, c.field},
            {"button", c.button_text, c.button},
            {"hovered button", c.button_text, c.button_hover},
            {"pressed button", c.button_text, c.button_pressed},
            {"selection", c.selection_text, c.selection},
            {"tooltip", c.tooltip_text, c.tooltip},
            {"list row", c.field_text, c.alternate_row},
            {"log", c.log_text, c.log},
        };
        for (const auto& pair : text_pairs) {
            EXPECT_GE(contrast_ratio(pair.text, pair.background), 4.5) << pair.what;
        }
        // Disabled text stays legible but clearly dimmer than what can be used.
        for (const QColor& background : {c.window, c.disabled_field, c.disabled_button}) {
            const double disabled = contrast_ratio(c.disabled_text, background);
            EXPECT_GE(disabled, 2.5);
            EXPECT_LT(disabled, 0.7 * contrast_ratio(c.label, c.window));
        }
    }
    // The light theme's controls stand out from what they are drawn on (3:1); the dark theme
    // keeps the borders it always had.
    const ThemeColors& light = theme_colors(ColorScheme::Light);
    EXPECT_GE(contrast_ratio(light.border, light.window), 3.0);
    EXPECT_GE(contrast_ratio(light.border, light.field), 3.0);
    EXPECT_GE(contrast_ratio(light.button_border, light.window), 3.0);
}

TEST(ThemeColours, ContrastRatioFollowsTheWcagFormula) {
    EXPECT_NEAR(contrast_ratio(Qt::black, Qt::white), 21.0, 1e-9);
    EXPECT_NEAR(contrast_ratio(Qt::white, Qt::white), 1.0, 1e-9);
    // #777777 on white is the well-known 4.48:1, just short of AA.
    EXPECT_NEAR(contrast_ratio(QColor(0x77, 0x77, 0x77), Qt::white), 4.48, 0.01);
}

// Labels, boxes, radio buttons, fields and buttons look disabled in both themes.
// The tour is dark in both themes: under the light theme its pages were painted in the
// window's light colour, under its light text.
TEST(ThemeLooks, TheTourStaysDarkInBothThemes) {
    for (ColorScheme scheme : {ColorScheme::Dark, ColorScheme::Light}) {
        SCOPED_TRACE(scheme == ColorScheme::Dark ? "dark" : "light");
        QWidget host;
        host.setStyleSheet(theme_style_sheet(scheme));
        TourDialog tour(QStringLiteral("TolvexThemeTest"), &host);
        tour.resize(680, 580);
        const QImage image = tour.grab().toImage();
        const int all = image.width() * image.height();
        EXPECT_GT(pixels_near(image, QColor(0x2E, 0x2E, 0x2E)), all / 2);
        if (scheme == ColorScheme::Light) {
            EXPECT_LT(pixels_near(image, theme_colors(scheme).window), all / 100);
        }
    }
}

TEST(ThemeLooks, DisabledControlsLookDisabledInBothThemes) {
    for (ColorScheme scheme : {ColorScheme::Dark, ColorScheme::Light}) {
        const ThemeColors& c = theme_colors(scheme);
        QWidget host;
        host.setStyleSheet(theme_style_sheet(scheme));
        auto* layout = new QVBoxLayout(&host);
        auto* label = new QLabel(QStringLiteral("Threads: HHHH"), &host);
        auto* box = new QCheckBox(QStringLiteral("Skip .zip HHHH"), &host);
        auto* radio = new QRadioButton(QStringLiteral("Videos HHHH"), &host);
        auto* field = new QLineEdit(QStringLiteral("HHHH HHHH"), &host);
        auto* button = new QPushButton(QStringLiteral("Start HHHH"), &host);
        for (QWidget* widget : {static_cast<QWidget*>(label), static_cast<QWidget*>(box),
                                static_cast<QWidget*>(radio), static_cast<QWidget*>(field),
                                static_cast<QWidget*>(button)}) {
            layout->addWidget(widget);
        }
        host.resize(300, 300);
        host.show();
        const struct {
            const char* what;
            QWidget* control;
            QColor enabled_text;
        } cases[] = {
            {"label", label, c.label},         {"check box", box, c.text},
            {"radio", radio, c.text},          {"field", field, c.field_text},
            {"button", button, c.button_text},
        };
        for (const auto& each : cases) {
            const std::string what =
                std::string(scheme == ColorScheme::Dark ? "dark " : "light ") + each.what;
            // Enabled, the control's text is drawn in the theme's colour for it.
            EXPECT_GT(pixels_near(each.control->grab().toImage(), each.enabled_text), 0) << what;
            each.control->setEnabled(false);
            expect_looks_disabled(each.control, each.enabled_text, c.disabled_text, what);
        }
    }
}

class ThemeWindow : public DownloadWindowTest {};

// The two cases seen in the window: the options during a download, and manga mode without a
// creator address.
TEST_F(ThemeWindow, OptionsThatCannotBeUsedLookSoInTheWindow) {
    for (const char* choice : {"Dark", "Light"}) {
        store(THEME_KEY, QString::fromLatin1(choice));
        MainWindow& w = make_window();
        const ThemeColors& c =
            theme_colors(theme_choice_from_text(QString::fromLatin1(choice)) == ThemeChoice::Light
                             ? ColorScheme::Light
                             : ColorScheme::Dark);
        expect_looks_disabled(w.form().manga_mode_checkbox(), c.text, c.disabled_text,
                              std::string(choice) + " manga mode with an empty address");
        EXPECT_GT(pixels_near(w.form().skip_zip_checkbox()->grab().toImage(), c.text), 0);
        w.form().set_run_state(RunState::Running);
        expect_looks_disabled(w.form().skip_zip_checkbox(), c.text, c.disabled_text,
                              std::string(choice) + " Skip .zip during a download");
        expect_looks_disabled(w.form().use_subfolders_checkbox(), c.text, c.disabled_text,
                              std::string(choice) + " Separate Folders during a download");
        w.form().set_run_state(RunState::Idle);
        window_.reset();
    }
}

// The theme button steps System → Dark → Light → System; the choice is stored at once and the
// next window starts with it.
TEST_F(ThemeWindow, ChoiceStepsThroughTheThreeAndIsKept) {
    store(THEME_KEY, QStringLiteral("System"));
    MainWindow& w = make_window();
    EXPECT_EQ(w.theme().choice(), ThemeChoice::System);
    CycleButton* button = w.theme_button();
    ASSERT_NE(button, nullptr);
    const struct {
        ThemeChoice choice;
        const char* stored;
        ColorScheme scheme;
    } steps[] = {
        {ThemeChoice::Dark, "Dark", ColorScheme::Dark},
        {ThemeChoice::Light, "Light", ColorScheme::Light},
        {ThemeChoice::Dark, "Dark", ColorScheme::Dark},
    };
    for (const auto& step : steps) {
        if (w.theme().choice() == ThemeChoice::Light) {
            button->click();  // to System
            EXPECT_EQ(stored(THEME_KEY).toString(), QStringLiteral("System"));
        }
        button->click();
        EXPECT_EQ(w.theme().choice(), step.choice);
        EXPECT_EQ(stored(THEME_KEY).toString(), QString::fromLatin1(step.stored));
        EXPECT_EQ(w.styleSheet(), theme_style_sheet(step.scheme));
        EXPECT_EQ(w.log_panel().file_progress_label()->styleSheet(),
                  secondary_line_style_sheet(step.scheme));
        EXPECT_EQ(button->accessibleName(),
                  QStringLiteral("Theme: ") + QString::fromLatin1(step.stored));
    }
    window_.reset();
    MainWindow& next = make_window();
    EXPECT_EQ(next.theme().choice(), ThemeChoice::Dark);
    EXPECT_EQ(next.styleSheet(), theme_style_sheet(ColorScheme::Dark));
}

// Where no portal answers, System follows the Qt palette the desktop gives, as it changes.
TEST_F(ThemeWindow, SystemFollowsTheQtPaletteLive) {
    const QPalette original = QApplication::palette();
    store(THEME_KEY, QStringLiteral("System"));
    QPalette dark = original;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::WindowText, Qt::white);
    QPalette light = original;
    light.setColor(QPalette::Window, QColor(0xEE, 0xEE, 0xEE));
    light.setColor(QPalette::WindowText, Qt::black);
    QApplication::setPalette(dark);
    MainWindow& w = make_window();
    EXPECT_EQ(w.theme().scheme(), ColorScheme::Dark);
    EXPECT_EQ(w.styleSheet(), theme_style_sheet(ColorScheme::Dark));
    QApplication::setPalette(light);
    EXPECT_TRUE(wait_until([&] { return w.theme().scheme() == ColorScheme::Light; }, 10000));
    EXPECT_EQ(w.styleSheet(), theme_style_sheet(ColorScheme::Light));
    QApplication::setPalette(dark);
    EXPECT_TRUE(wait_until([&] { return w.theme().scheme() == ColorScheme::Dark; }, 10000));
    EXPECT_EQ(w.styleSheet(), theme_style_sheet(ColorScheme::Dark));
    // A chosen theme stays whatever the desktop does.
    w.theme().set_choice(ThemeChoice::Light);
    QApplication::setPalette(dark);
    QCoreApplication::processEvents();
    EXPECT_EQ(w.styleSheet(), theme_style_sheet(ColorScheme::Light));
    QApplication::setPalette(original);
}

// A session bus of the test's own with a settings portal on it.
class FakeSettingsPortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

  public:
    uint color_scheme = 1;

  public Q_SLOTS:
    QDBusVariant Read(const QString& name_space, const QString& key) {
        ++reads;
        if (name_space != QLatin1String("org.freedesktop.appearance") ||
            key != QLatin1String("color-scheme")) {
            return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(QString()))));
        }
        // The portal answers a variant within a variant.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(color_scheme))));
    }

  Q_SIGNALS:
    void SettingChanged(const QString& name_space, const QString& key, const QDBusVariant& value);

  public:
    void change(uint scheme) {
        color_scheme = scheme;
        Q_EMIT SettingChanged(QStringLiteral("org.freedesktop.appearance"),
                              QStringLiteral("color-scheme"),
                              QDBusVariant(QVariant::fromValue(scheme)));
    }
    int reads = 0;
};

class PrivateSessionBus {
  public:
    PrivateSessionBus() {
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"),
                       QStringLiteral("--print-address=1")});
        if (!daemon_.waitForStarted(10000)) {
            return;
        }
        QByteArray line;
        while (!line.contains('\n') && daemon_.waitForReadyRead(10000)) {
            line += daemon_.readAllStandardOutput();
        }
        address_ = QString::fromUtf8(line).trimmed();
    }
    ~PrivateSessionBus() {
        for (const QString& name : names_) {
            QDBusConnection::disconnectFromBus(name);
        }
        daemon_.kill();
        daemon_.waitForFinished(5000);
    }
    bool running() const { return !address_.isEmpty(); }
    QDBusConnection connect(const QString& name) {
        names_ << name;
        return QDBusConnection::connectToBus(address_, name);
    }

  private:
    QProcess daemon_;
    QString address_;
    QStringList names_;
};

// With a portal on the bus, System follows its color-scheme: what it answers at start, then
// every change it signals; "no preference" hands the choice back to the Qt palette.
TEST_F(ThemeWindow, SystemFollowsTheSettingsPortalLive) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.running()) << "dbus-daemon did not start";
    QDBusConnection portal_side = bus.connect(QStringLiteral("tolvex-test-portal"));
    ASSERT_TRUE(portal_side.isConnected());
    FakeSettingsPortal portal;
    ASSERT_TRUE(portal_side.registerObject(
        QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
        QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    ASSERT_TRUE(portal_side.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    const QPalette original = QApplication::palette();
    QPalette light = original;
    light.setColor(QPalette::Window, QColor(0xEE, 0xEE, 0xEE));
    QApplication::setPalette(light);

    store(THEME_KEY, QStringLiteral("System"));
    MainWindowOptions options;
    options.app_dir = app_dir();
    options.prompts = prompts_;
    options.color_scheme_watcher =
        new ColorSchemeWatcher(bus.connect(QStringLiteral("tolvex-test-window")));
    QDir().mkpath(options.app_dir);
    window_ = std::make_unique<MainWindow>(options);
    MainWindow& w = *window_;

    // The portal prefers dark, against a light palette.
    ASSERT_TRUE(wait_until([&] { return w.theme().scheme() == ColorScheme::Dark; }, 20000));
    EXPECT_EQ(portal.reads, 1);
    EXPECT_EQ(w.styleSheet(), theme_style_sheet(ColorScheme::Dark));
    portal.change(2);
    ASSERT_TRUE(wait_until([&] { return w.theme().scheme() == ColorScheme::Light; }, 20000));
    EXPECT_EQ(w.styleSheet(), theme_style_sheet(ColorScheme::Light));
    portal.change(1);
    ASSERT_TRUE(wait_until([&] { return w.theme().scheme() == ColorScheme::Dark; }, 20000));
    // No preference: the palette (light) decides again.
    portal.change(0);
    ASSERT_TRUE(wait_until([&] { return w.theme().scheme() == ColorScheme::Light; }, 20000));
    window_.reset();
    QApplication::setPalette(original);
}

}  // namespace

#include "theme_test.moc"
