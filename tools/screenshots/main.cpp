// Renders every widget of the interface foundation and the quick controls in English, Arabic and
// Japanese (or the languages given with --languages) into OUTPUT_DIR/<language>/<widget>.png.
//
//   quorvane-screenshots [--scale FACTOR] [--languages en,ar,ja] OUTPUT_DIR
#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>

#include "AppLanguage.h"
#include "AudioAppModel.h"
#include "BrandMark.h"
#include "DesktopLevelMeters.h"
#include "DesktopTheme.h"
#include "L10n.h"
#include "LanguageButton.h"
#include "QuickControlsPanel.h"
#include "QuickInputMeter.h"
#include "QuickInputPicker.h"
#include "ShellAppearance.h"
#include "StatusItem.h"
#include "desktop_window_shots.h"
#include "setup_window_shots.h"

namespace {

// Meter source that always reports live with the levels it was given, so meter pictures do not
// depend on an audio device; done is called at once, not on a later event-loop turn.
class FixedLevels : public MeterLevelSource {
  public:
    explicit FixedLevels(AudioLevels levels) : levels_(levels) {}
    bool metersLive() const override { return true; }
    void readMeterLevels(std::function<void(const AudioLevels&)> done) override { done(levels_); }

  private:
    AudioLevels levels_;
};

// Reads the language at call time, so after main switches AppLanguage the next pages built use the
// new one.
QString tr(const char* english) {
    return L10n::translate(QString::fromUtf8(english), AppLanguage::shared().code());
}

// A dark page like the application's windows, in the current language's direction.
QWidget* page(int width) {
    // The page has no parent; its caller owns it. The fixed width means adjustSize in save only
    // settles the height, and the language's layout direction mirrors the page for Arabic.
    auto* root = new QWidget;
    QPalette colors = root->palette();
    colors.setColor(QPalette::Window, DesktopTheme::background());
    colors.setColor(QPalette::WindowText, DesktopTheme::primaryText());
    root->setPalette(colors);
    root->setAutoFillBackground(true);
    root->setFixedWidth(width);
    root->setLayoutDirection(AppLanguage::shared().layoutDirection());
    return root;
}

// Word wrap matters on fixed-width pages: long translations break into lines instead of widening
// the page.
QLabel* text(const QString& content, int pixels, QFont::Weight weight = QFont::Normal,
             QColor color = DesktopTheme::primaryText()) {
    auto* label = new QLabel(content);
    label->setFont(DesktopTheme::font(pixels, weight));
    label->setWordWrap(true);
    QPalette colors = label->palette();
    colors.setColor(QPalette::WindowText, color);
    label->setPalette(colors);
    return label;
}

// adjustSize, show and one processEvents pass lay out and paint the widget before it is grabbed;
// the result goes to stdout when written and stderr when not.
bool save(QWidget* widget, const QDir& dir, const char* name) {
    widget->adjustSize();
    widget->show();
    QApplication::processEvents();
    const QString path = dir.filePath(QString::fromUtf8(name) + ".png");
    const bool ok = widget->grab().save(path);
    std::fprintf(ok ? stdout : stderr, "%s %s\n", ok ? "wrote" : "could not write",
                 qPrintable(path));
    return ok;
}

QWidget* themeGallery() {
    QWidget* root = page(600);
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);

    // Three switch states: on, off, and on but disabled.
    const struct {
        const char* caption;
        bool on;
        bool enabled;
    } switches[] = {{"Noise cancellation", true, true},
                    {"Studio voice", false, true},
                    {"Compatibility Mode", true, false}};
    for (const auto& entry : switches) {
        auto* row = new QHBoxLayout;
        row->addWidget(text(tr(entry.caption), 17, QFont::DemiBold));
        row->addStretch();
        auto* control = new DesktopSwitch;
        control->setReduceMotion(true);
        control->setChecked(entry.on);
        control->setEnabled(entry.enabled);
        control->setAccessibleName(tr(entry.caption));
        row->addWidget(control);
        column->addLayout(row);
    }

    const struct {
        const char* label;
        bool prominent;
        bool destructive;
        bool enabled;
    } buttons[] = {{"Reinstall Driver", false, false, true},
                   {"Uninstall Driver", false, true, true},
                   {"Done", true, false, true},
                   {"Open Setup", false, false, false},
                   {"Getting ready…", true, false, false}};
    // Three buttons to a row: count++ % 3 is 0 for the first and fourth entry, which flushes the
    // previous row and starts a new one, so five buttons give rows of 3 and 2. The last row is
    // flushed after the loop, which relies on buttons being non-empty.
    QHBoxLayout* row = nullptr;
    int count = 0;
    for (const auto& entry : buttons) {
        if (count++ % 3 == 0) {
            if (row) {
                row->addStretch();
                column->addLayout(row);
            }
            row = new QHBoxLayout;
            row->setSpacing(10);
        }
        auto* button = new DesktopActionButton(tr(entry.label));
        button->setProminent(entry.prominent);
        button->setDestructive(entry.destructive);
        button->setEnabled(entry.enabled);
        row->addWidget(button);
    }
    row->addStretch();
    column->addLayout(row);

    // Eight theme colours, each drawn as a 40 by 24 label filled through its stylesheet.
    const QColor swatches[] = {DesktopTheme::background(),  DesktopTheme::headerBackground(),
                               DesktopTheme::primaryText(), DesktopTheme::secondaryText(),
                               DesktopTheme::accent(),      DesktopTheme::attention(),
                               DesktopTheme::stroke(),      DesktopTheme::surface()};
    auto* palette = new QHBoxLayout;
    for (const QColor& color : swatches) {
        auto* swatch = new QLabel;
        swatch->setFixedSize(40, 24);
        swatch->setStyleSheet(
            QStringLiteral("background:%1; border:1px solid #555;").arg(color.name()));
        palette->addWidget(swatch);
    }
    palette->addStretch();
    column->addLayout(palette);
    return root;
}

// The caller keeps ownership of source, which must outlive the page; main's single FixedLevels
// serves every language.
QWidget* meters(FixedLevels* source) {
    QWidget* root = page(801);
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(32, 24, 32, 24);
    auto* widget = new DesktopLevelMeters(source);
    column->addWidget(widget);
    return root;
}

// The first samples go through L10n::monitorMessage with their Test Mode flag and the language
// code, shown in orange at 11 px; the second loop translates plain strings with tr in the
// secondary colour.
QWidget* messages() {
    QWidget* root = page(560);
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(10);
    const QString code = AppLanguage::shared().code();
    const struct {
        const char* message;
        bool testMode;
    } samples[] = {
        {"Could not start the microphone.", false},
        {"restart_required: microphone changed", false},
        {"Audio output changed. Check your headphones, then turn Test Mode off and on.", true},
        {"Audio output is still changing. Turn Test Mode off and on after your headphones "
         "connect.",
         true},
        {"kAudioUnitErr_FormatNotSupported", true},
    };
    for (const auto& sample : samples) {
        column->addWidget(
            text(L10n::monitorMessage(QString::fromUtf8(sample.message), sample.testMode, code), 11,
                 QFont::Normal, QColor(255, 149, 0)));
    }
    for (const char* english :
         {"Microphone input level", "42 percent", "Selected microphone (unavailable)",
          "Couldn’t change Launch at login. Operation not permitted",
          "Reports the Quorvane microphone as USB instead of Virtual. This "
          "changes metadata only; some apps may still reject it."}) {
        column->addWidget(text(tr(english), 13, QFont::Normal, DesktopTheme::secondaryText()));
    }
    return root;
}

// Hands the LanguageButton back through button so main can focus it and open its popup; the page's
// layout owns it.
QWidget* sidebarFoot(LanguageButton** button) {
    QWidget* root = page(174);
    QPalette colors = root->palette();
    colors.setColor(QPalette::Window, DesktopTheme::headerBackground());
    root->setPalette(colors);
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 40, 0, 12);
    *button = new LanguageButton;
    column->addWidget(*button);
    return root;
}

QWidget* brand() {
    QWidget* root = page(420);
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(18);
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(new BrandMarkView(36));
    header->addWidget(text(QStringLiteral("Quorvane"), 23, QFont::DemiBold));
    header->addStretch();
    column->addLayout(header);
    auto* title = new QHBoxLayout;
    title->setSpacing(7);
    title->addWidget(new BrandMarkView(24));
    title->addWidget(text(QStringLiteral("Quorvane"), 15, QFont::DemiBold));
    title->addStretch();
    column->addLayout(title);
    auto* icons = new QHBoxLayout;
    auto* icon = new QLabel;
    // Passing the device pixel ratio keeps the 128 px icon sharp when --scale raises the factor.
    icon->setPixmap(BrandMark::appIcon().pixmap(QSize(128, 128), root->devicePixelRatioF()));
    icons->addWidget(icon);
    // The tray icon as a dark and a light panel show it, bright and dimmed.
    for (const QColor& backdrop : {QColor(30, 30, 30), QColor(230, 230, 230)}) {
        for (const bool bright : {true, false}) {
            auto* tray = new QLabel;
            tray->setFixedSize(36, 36);
            tray->setAlignment(Qt::AlignCenter);
            tray->setStyleSheet(QStringLiteral("background:%1;").arg(backdrop.name()));
            tray->setPixmap(TrayStatusItem::icon(bright).pixmap(QSize(22, 22)));
            icons->addWidget(tray);
        }
    }
    icons->addStretch();
    column->addLayout(icons);
    return root;
}

// A worker that answers at once (one event-loop turn later) with a running engine on a fixed
// device list and steady levels.
class ScriptedWorker final : public AudioControlling {
  public:
    explicit ScriptedWorker(std::vector<AudioDevice> devices) : devices_(std::move(devices)) {}

    // running_ changes at once, but done is called only on a later event-loop turn.
    void start(const EngineOptions&, std::function<void(Result)> done) override {
        running_ = true;
        later([done] { done(std::nullopt); });
    }
    void update(const EngineOptions&, std::function<void(Result)> done) override {
        later([done] { done(std::nullopt); });
    }
    void stop(std::function<void()> done) override {
        running_ = false;
        later(done);
    }
    void stopSynchronously() override { running_ = false; }
    // Statistics appear only while running_, so the model sees a running engine only after start
    // has been called.
    void poll(std::function<void(AudioSnapshot)> done) override {
        AudioSnapshot snapshot;
        snapshot.microphones = devices_;
        snapshot.virtualAvailable = true;
        if (running_) {
            snapshot.stats = AudioStats{};
            snapshot.stats->state = "processing";
        }
        later([done, snapshot] { done(snapshot); });
    }
    void levels(std::function<void(AudioLevels)> done) override {
        later([done] { done(AudioLevels{0.42f, 0.3f, true}); });
    }
    void recordRecovery(const QString&, int, int) override {}
    void setDemandHandler(std::function<void()>) override {}

  private:
    // A zero-delay single shot on the application object defers work to a later turn of the event
    // loop.
    static void later(std::function<void()> work) {
        QTimer::singleShot(0, QCoreApplication::instance(), std::move(work));
    }
    std::vector<AudioDevice> devices_;
    bool running_ = false;
};

// The quick controls as the tray icon shows them, with the engine running; with `unplugged`
// the saved choice is a microphone that is not connected.
bool popoverShots(const QDir& dir, bool unplugged) {
    // The settings file lives in a temporary directory removed on return, so a saved selection
    // from one shot never reaches the next.
    QTemporaryDir storage;
    QSettings settings(storage.filePath(QStringLiteral("popover.ini")), QSettings::IniFormat);
    // desk-mic is not among the worker's devices, so the model finds the saved microphone missing.
    if (unplugged) {
        settings.setValue(AudioAppModel::kMicrophoneSelectionUIDKey, QStringLiteral("desk-mic"));
        settings.setValue(AudioAppModel::kPreferredMicrophoneNameKey,
                          QStringLiteral("USB Headset Microphone with a Very Long Name"));
    }
    ScriptedWorker worker(
        {{"Built-in Audio Analog Stereo", "builtin", 48000, 1, true},
         {"Shure MV7+ Podcast Microphone with a very long name", "usb", 48000, 1, false}});
    AudioAppModel::Environment environment;
    environment.worker = &worker;
    environment.settings = &settings;
    AudioAppModel model(environment, false);
    model.setDesiredRunning(true);
    model.setQuickControlsVisible(true);
    model.setControlsVisible(true);
    // Up to 20 refreshes, each followed by two event-loop passes for the queued replies; after 20
    // the shot is taken whether or not the microphone runs.
    for (int i = 0; i < 20 && !model.microphoneRunning(); ++i) {
        model.refresh();
        QApplication::processEvents();
        QApplication::processEvents();
    }
    QuickControlsPopover popover(model, {}, {});
    popover.panel()->meter()->setReduceMotion(true);
    popover.panel()->noiseSwitch()->setReduceMotion(true);
    popover.move(40, 40);
    popover.show();
    // Five passes let the queued poll and level replies reach the popover before it is grabbed.
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
    }
    bool ok = save(&popover, dir, unplugged ? "popover-unavailable" : "popover");
    if (unplugged) {
        QuickInputPicker* picker = popover.panel()->picker();
        picker->showPopup();
        for (int i = 0; i < 5; ++i) {
            QApplication::processEvents();
        }
        // The open list as it stands (its size is the combo box's to decide).
        const QString path = dir.filePath(QStringLiteral("popover-menu.png"));
        // The list is grabbed from the view's own top-level window, not from the popover.
        const bool saved = picker->view()->window()->grab().save(path);
        std::fprintf(saved ? stdout : stderr, "%s %s\n", saved ? "wrote" : "could not write",
                     qPrintable(path));
        ok &= saved;
        picker->hidePopup();
    }
    popover.close();
    return ok;
}

}  // namespace

// Every widget is built, grabbed and deleted once per language, into a subdirectory named by its
// code.
int main(int argc, char** argv) {
    QStringList languages = {"en", "ar", "ja"};
    QString output;
    // A flag missing its value falls through to the output case, and the last such argument wins:
    // a trailing --scale becomes the output directory.
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == "--scale" && i + 1 < argc) {
            // Set before QApplication is constructed, when the scale factor is read.
            qputenv("QT_SCALE_FACTOR", argv[++i]);
        } else if (arg == "--languages" && i + 1 < argc) {
            // Empty parts are dropped: en,,ar gives en and ar.
            languages = QString::fromLocal8Bit(argv[++i]).split(',', Qt::SkipEmptyParts);
        } else {
            output = arg;
        }
    }
    if (output.isEmpty()) {
        std::fprintf(
            stderr,
            "usage: quorvane-screenshots [--scale FACTOR] [--languages en,ar,ja] OUTPUT_DIR\n");
        return 2;
    }

    // The desktop window's compatibility section reads the simulated driver, never the machine's.
    if (qEnvironmentVariableIsEmpty("QUORVANE_AUDIO_HOST")) {
        // Set only when unset, so a host chosen in the environment is kept.
        qputenv("QUORVANE_AUDIO_HOST", "simulated");
    }
    // The language choice made here stays out of the user's own settings.
    QTemporaryDir settingsDir;
    // Set before the application and any QSettings exist, so default settings land in the
    // temporary directory, which is removed when main returns.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    QApplication::setOrganizationName(QStringLiteral("QuorvaneScreenshots"));
    QApplication::setApplicationName(QStringLiteral("screenshots"));
    QApplication app(argc, argv);
    quorvane::shell::applyDarkAppearance(app);

    bool ok = true;
    // One level source for every language's meter page; it outlives them all.
    FixedLevels levels({0.5f, 0.03f, true});
    for (const QString& code : languages) {
        // Set before each page is built, since tr and page read the language when called.
        AppLanguage::shared().set(code);
        QDir dir(output);
        // The language subdirectory is created under the output directory and made current for
        // every save below.
        dir.mkpath(code);
        dir.cd(code);

        // unique_ptr owns each parentless page and deletes it at the end of the iteration.
        std::unique_ptr<QWidget> gallery(themeGallery());
        ok &= save(gallery.get(), dir, "theme");
        std::unique_ptr<QWidget> meterPage(meters(&levels));
        ok &= save(meterPage.get(), dir, "meters");
        std::unique_ptr<QWidget> texts(messages());
        ok &= save(texts.get(), dir, "messages");
        std::unique_ptr<QWidget> brandPage(brand());
        ok &= save(brandPage.get(), dir, "brand");

        LanguageButton* button = nullptr;
        std::unique_ptr<QWidget> foot(sidebarFoot(&button));
        ok &= save(foot.get(), dir, "language-button");
        // Reached with Tab: the focus ring shows.
        QApplication::setActiveWindow(foot.get());
        button->clearFocus();
        button->setFocus(Qt::TabFocusReason);
        ok &= save(foot.get(), dir, "language-button-focused");
        button->clearFocus();
        // The open state is saved twice: as the sidebar foot and as the button's popup widget on
        // its own.
        button->setPresented(true);
        QApplication::processEvents();
        ok &= save(foot.get(), dir, "language-button-open");
        ok &= save(button->popup(), dir, "language-popup");
        button->setPresented(false);

        // The popover, setup window and desktop window shots also run once per language, into the
        // same directory.
        ok &= popoverShots(dir, false);
        ok &= popoverShots(dir, true);
        ok &= saveSetupWindowShots(dir);
        ok &= saveDesktopWindowShots(dir);
    }
    // Exits 1 if any image could not be written, 0 if all were.
    return ok ? 0 : 1;
}
