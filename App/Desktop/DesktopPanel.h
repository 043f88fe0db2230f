#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>

#include "DesktopSymbols.h"

class AppLanguage;
class AudioAppModel;
class AudioClock;
class MicrophoneCompatibility;
class SetupModel;
class SystemAudioClock;
namespace quorvane::updates {
class ReleaseUpdates;
}

// What the desktop window asks of the desktop outside the models. Tests give their own.
struct DesktopServices {
    // Opens a web address or a local folder; false when nothing could.
    std::function<bool(const QUrl&)> openUrl;
    // A new compatibility model for each compatibility section shown.
    std::function<std::shared_ptr<MicrophoneCompatibility>()> makeCompatibility;
    // The clock of the compatibility section's refresh loop; null: the system's clock.
    AudioClock* clock = nullptr;

    // The desktop's own: the default URL handler and the driver's compatibility model.
    static DesktopServices system();
};

enum class DesktopPage { microphone, settings, help };

// One entry of the sidebar: a symbol and a title (at most two lines). A page button is drawn
// selected (surface background, accent symbol and title, accent bar along its leading edge)
// while its page is shown; the Feedback entry is never selected.
class DesktopSidebarButton : public QAbstractButton {
    Q_OBJECT

  public:
    static constexpr int kPageHeight = 50;
    static constexpr int kMinimumHeight = 42;

    DesktopSidebarButton(const QString& english, DesktopSymbols::Symbol symbol,
                         AppLanguage* language, bool pageButton, QWidget* parent = nullptr);

    QString english() const { return english_; }
    void setSelected(bool selected);
    bool selected() const { return selected_; }
    // The title lines as drawn at the current width.
    QStringList titleLines() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    void retranslate();
    QRect titleRect() const;

    QString english_;
    DesktopSymbols::Symbol symbol_;
    QPointer<AppLanguage> language_;
    bool pageButton_;
    bool selected_ = false;
    bool keyboardFocus_ = false;  // the focus ring shows only for keyboard navigation
};

// The root of the desktop window: the sidebar (brand, page buttons, Feedback, language button),
// a thin divider and the page area showing the microphone, settings or help page. It gives the
// whole window the current language's direction and locale. Only the current page exists: each
// page is built afresh when it becomes current.
class DesktopPanel : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kSidebarWidth = 174;
    static constexpr int kPageMargin = 32;

    // The models are kept, not owned, and must outlive the panel.
    DesktopPanel(AudioAppModel& model, SetupModel& setup,
                 quorvane::updates::ReleaseUpdates& updates, std::function<void()> showSetup,
                 AppLanguage* language, DesktopServices services, QWidget* parent = nullptr);
    ~DesktopPanel() override;

    DesktopPage page() const { return page_; }
    // Shows `page`; choosing the page already shown changes nothing.
    void setPage(DesktopPage page);
    QWidget* currentPage() const { return current_; }
    DesktopSidebarButton* pageButton(DesktopPage page) const;

    // https, the product's site, path "/feedback".
    static QUrl feedbackUrl();

  signals:
    void pageChanged(DesktopPage page);

  private:
    QWidget* buildSidebar();
    QWidget* buildPage(DesktopPage page);

    AudioAppModel& model_;
    SetupModel& setup_;
    quorvane::updates::ReleaseUpdates& updates_;
    std::function<void()> showSetup_;
    AppLanguage* language_;
    DesktopServices services_;
    std::unique_ptr<SystemAudioClock> ownClock_;
    DesktopPage page_ = DesktopPage::microphone;
    QList<QPair<DesktopPage, DesktopSidebarButton*>> pageButtons_;
    QWidget* pageArea_ = nullptr;
    QPointer<QWidget> current_;
};
