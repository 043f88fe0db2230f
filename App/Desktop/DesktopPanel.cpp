/*
 * Builds the desktop window's root widget: a fixed-width sidebar of page buttons, a Feedback entry
 * and a language button, then a vertical divider and a page area that holds one page widget at a
 * time. A click on a sidebar page button calls setPage, which marks the matching button selected,
 * deletes the current page and builds its replacement through buildPage, then emits pageChanged.
 * DesktopServices::system supplies the real URL opener and a factory for compatibility models, and
 * the panel creates its own system clock when the services carry none. DesktopSidebarButton wraps
 * its translated title into at most two lines and paints its symbol, title and selection mirrored
 * for right-to-left layouts.
 */
#include "DesktopPanel.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>
#include <QThread>
#include <QVBoxLayout>

#include "AppLanguage.h"
#include "AudioAppModel.h"
#include "AudioClock.h"
#include "BrandMark.h"
#include "DesktopHelpPanel.h"
#include "DesktopMicrophonePage.h"
#include "DesktopSettingsPanel.h"
#include "DesktopTheme.h"
#include "DesktopWidgets.h"
#include "L10n.h"
#include "LanguageButton.h"
#include "MicrophoneCompatibility.h"
#include "ReleaseUpdates.h"

namespace {

// Horizontal geometry shared by sizing and painting: side padding, a 27-pixel column that frames a
// 23-pixel symbol, then 12 pixels before the title, so the title starts 18 + 27 + 12 = 57 pixels
// from the leading edge.
constexpr int kSidePadding = 18;
constexpr int kSymbolFrame = 27;
constexpr int kSymbolSize = 23;
constexpr int kLabelSpacing = 12;
constexpr int kTitlePixels = 14;
constexpr int kAccentBarWidth = 3;

// The product mark at the head of the sidebar: the logo and the product's name (never
// translated). The window manager's title bar shows the same name with the application icon;
// this keeps the mark inside the window's own dark design, as one element named "Quorvane".
class DesktopTitlebarBrand : public QWidget {
  public:
    explicit DesktopTitlebarBrand(QWidget* parent = nullptr) : QWidget(parent) {
        setAccessibleName(QStringLiteral("Quorvane"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(kSidePadding, 0, kSidePadding, 0);
        row->setSpacing(7);
        auto* mark = new BrandMarkView(24, this);
        row->addWidget(mark);
        // Created without a parent because addWidget reparents it to this widget.
        auto* name = new DesktopText(nullptr, 15, QFont::DemiBold, DesktopTheme::primaryText());
        name->setVerbatim(QStringLiteral("Quorvane"));
        name->setSingleLine(1.0);
        row->addWidget(name);
        row->addStretch();
        setFixedHeight(28);
        // Mouse events pass through to the sidebar underneath, so the mark takes no clicks.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
};

}  // namespace

// Only the two callbacks are filled; the clock stays null, so DesktopPanel falls back to its own
// SystemAudioClock.
DesktopServices DesktopServices::system() {
    DesktopServices services;
    services.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    services.makeCompatibility = [] {
        // Released with deleteLater while the event loop runs: the last holder may let go of it
        // inside one of its own notifications (a write that ends after its section is gone).
        // Once the loop has ended (the window torn down at quit) a later deletion would never
        // run and leave its worker thread going at exit, so it is deleted at once.
        return std::shared_ptr<MicrophoneCompatibility>(
            new MicrophoneCompatibility, [](MicrophoneCompatibility* model) {
                if (QThread::currentThread()->loopLevel() > 0) {
                    model->deleteLater();
                } else {
                    delete model;
                }
            });
    };
    return services;
}

// --- DesktopSidebarButton ----------------------------------------------------------------------

DesktopSidebarButton::DesktopSidebarButton(const QString& english, DesktopSymbols::Symbol symbol,
                                           AppLanguage* language, bool pageButton, QWidget* parent)
    : QAbstractButton(parent),
      english_(english),
      symbol_(symbol),
      language_(language),
      pageButton_(pageButton) {
    // The object name comes from the English title, so it stays the same in every language:
    // "Settings" gives "settings-button".
    setObjectName(english.toLower() + QStringLiteral("-button"));
    setFont(DesktopTheme::font(kTitlePixels));
    setCursor(Qt::PointingHandCursor);
    // Only page buttons are checkable; the Feedback entry acts as a plain push button.
    setCheckable(pageButton);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    if (pageButton) {
        // Page buttons keep a fixed 50-pixel height, while other entries take their height from
        // sizeHint and grow with a wrapped title.
        setFixedHeight(kPageHeight);
        // A page button shows its page; a click never unselects it.
        connect(this, &QAbstractButton::clicked, this, [this] { setChecked(selected_); });
    }
    // Without a language the title stays in English and never changes.
    if (language_) {
        connect(language_, &AppLanguage::codeChanged, this, &DesktopSidebarButton::retranslate);
    }
    retranslate();
}

// updateGeometry is needed because a translated title can wrap to a different number of lines,
// which changes the height that sizeHint reports.
void DesktopSidebarButton::retranslate() {
    const QString title = language_ ? L10n::translate(english_, language_->code()) : english_;
    setText(title);
    setAccessibleName(title);
    updateGeometry();
    update();
}

// selected_ alone drives painting; the checked state follows it only for page buttons, and
// paintEvent also requires pageButton_, so Feedback is never drawn highlighted.
void DesktopSidebarButton::setSelected(bool selected) {
    selected_ = selected;
    setChecked(selected && pageButton_);
    update();
}

// A left-to-right rectangle that paintEvent mirrors with visualRect; at the 174-pixel sidebar
// width the title gets 174 - 57 - 18 = 99 pixels, and a narrower button clamps the width to 0.
QRect DesktopSidebarButton::titleRect() const {
    const int left = kSidePadding + kSymbolFrame + kLabelSpacing;
    return {left, 0, std::max(0, width() - left - kSidePadding), height()};
}

// The title is laid out at the title width, wrapping at word boundaries, or anywhere when a single
// word is too long. The first line is kept exactly as laid out and the second takes all the
// remaining text, so the result has at most two lines. A zero width returns an empty list.
QStringList DesktopSidebarButton::titleLines() const {
    const int width = titleRect().width();
    QStringList lines;
    if (width <= 0) {
        return lines;
    }
    QTextLayout layout(text(), font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // On reaching the second line, the rest of the text is elided to fit instead of being
        // wrapped further.
        if (lines.size() == 1) {
            // The second line takes the rest, cut with an ellipsis when it does not fit.
            lines.append(QFontMetrics(font()).elidedText(text().mid(line.textStart()).trimmed(),
                                                         Qt::ElideRight, width));
            break;
        }
        // trimmed drops the space that ends a line wrapped at a word boundary.
        lines.append(text().mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines;
}

QSize DesktopSidebarButton::sizeHint() const {
    // At least one line is counted, so a title that gives no lines still reserves one line's
    // height.
    const int lines = std::max<qsizetype>(1, titleLines().size());
    // Other entries take their lines plus 8 pixels, but never less than 42: at a line spacing of
    // 18, two lines give 44 and one line gives 26, which rises to 42.
    const int height =
        pageButton_ ? kPageHeight
                    : std::max(kMinimumHeight, int(lines) * QFontMetrics(font()).lineSpacing() + 8);
    return {DesktopPanel::kSidebarWidth, height};
}

QSize DesktopSidebarButton::minimumSizeHint() const {
    // The minimum width leaves room for the padded symbol only, so the title may shrink to
    // nothing.
    return {kSidePadding * 2 + kSymbolFrame, pageButton_ ? kPageHeight : kMinimumHeight};
}

void DesktopSidebarButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Every rectangle below is mirrored through this direction, which puts the accent bar and
    // symbol on the right in right-to-left layouts.
    const Qt::LayoutDirection direction = layoutDirection();
    const bool highlighted = pageButton_ && selected_;
    if (highlighted) {
        painter.fillRect(rect(), DesktopTheme::surface());
        painter.fillRect(
            QStyle::visualRect(direction, rect(), QRect(0, 0, kAccentBarWidth, height())),
            DesktopTheme::accent());
    }
    const QRect symbolFrame =
        QStyle::visualRect(direction, rect(), QRect(kSidePadding, 0, kSymbolFrame, height()));
    // The symbol is centred in its frame: the frame spans x 18 to 44, QRect::center gives 31, and
    // 31 + 0.5 - 11.5 = 20, so the 23-pixel symbol covers 20 to 43 with 2 pixels on each side.
    DesktopSymbols::draw(painter, symbol_,
                         QRectF(symbolFrame.center().x() + 0.5 - kSymbolSize / 2.0,
                                (height() - kSymbolSize) / 2.0, kSymbolSize, kSymbolSize),
                         highlighted ? DesktopTheme::accent() : DesktopTheme::secondaryText());

    const QStringList lines = titleLines();
    const QFontMetrics metrics(font());
    // The height of the whole text block, used to centre it vertically: two lines at a spacing of
    // 18 in a 50-pixel button start at (50 - 36) / 2 = 7.
    const int block = int(lines.size()) * metrics.lineSpacing();
    const QRect title = QStyle::visualRect(direction, rect(), titleRect());
    painter.setFont(font());
    painter.setPen(highlighted ? DesktopTheme::accent() : DesktopTheme::primaryText());
    int top = (height() - block) / 2;
    for (const QString& line : lines) {
        // TextSingleLine is used because titleLines has already split and elided the text.
        painter.drawText(QRect(title.left(), top, title.width(), metrics.lineSpacing()),
                         int(QStyle::visualAlignment(direction, Qt::AlignLeading)) |
                             Qt::AlignVCenter | Qt::TextSingleLine,
                         line);
        top += metrics.lineSpacing();
    }
    // The ring is drawn only when the focus arrived by keyboard, as recorded in focusInEvent.
    if (hasFocus() && keyboardFocus_) {
        DesktopTheme::paintFocusRing(painter, QRectF(rect()), 4, 2);
    }
}

void DesktopSidebarButton::focusInEvent(QFocusEvent* event) {
    // DesktopTheme::keyboardFocus decides from the event whether this focus came from keyboard
    // navigation.
    keyboardFocus_ = DesktopTheme::keyboardFocus(event);
    QAbstractButton::focusInEvent(event);
}

void DesktopSidebarButton::focusOutEvent(QFocusEvent* event) {
    keyboardFocus_ = false;
    QAbstractButton::focusOutEvent(event);
}

// --- DesktopPanel ------------------------------------------------------------------------------

DesktopPanel::DesktopPanel(AudioAppModel& model, SetupModel& setup,
                           quorvane::updates::ReleaseUpdates& updates,
                           std::function<void()> showSetup, AppLanguage* language,
                           DesktopServices services, QWidget* parent)
    : QWidget(parent),
      model_(model),
      setup_(setup),
      updates_(updates),
      showSetup_(std::move(showSetup)),
      language_(language),
      services_(std::move(services)) {
    // Pages built later dereference services_.clock, so a missing clock is replaced by one the
    // panel owns and points the services at.
    if (!services_.clock) {
        ownClock_ = std::make_unique<SystemAudioClock>();
        services_.clock = ownClock_.get();
    }
    setPalette(DesktopStyle::windowPalette(palette()));
    setAutoFillBackground(true);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(buildSidebar());
    auto* divider = new DesktopRule(Qt::Vertical, 0.45);
    row->addWidget(divider);
    // pageArea_ holds the one current page, and its stretch factor of 1 gives it all the width the
    // fixed sidebar leaves.
    pageArea_ = new QWidget;
    auto* area = new QVBoxLayout(pageArea_);
    area->setContentsMargins(0, 0, 0, 0);
    area->setSpacing(0);
    row->addWidget(pageArea_, 1);

    // The language is applied to the panel before the first page is built.
    language_->applyTo(this);
    current_ = buildPage(page_);
    area->addWidget(current_);
    // setPage is not used for the first page because it returns early when the page equals page_,
    // so the first selection is marked here.
    for (const auto& [page, button] : pageButtons_) {
        button->setSelected(page == page_);
    }
}

// Without this delete, the unique_ptr member holding the clock would be destroyed before the
// QWidget base deletes its child pages.
DesktopPanel::~DesktopPanel() {
    // The pages go before the clock their timers run on.
    delete current_;
}

// Assembled from scheme, host and path rather than parsed from a string.
QUrl DesktopPanel::feedbackUrl() {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(QStringLiteral("quorvane.app"));
    url.setPath(QStringLiteral("/feedback"));
    return url;
}

QWidget* DesktopPanel::buildSidebar() {
    auto* sidebar = new QWidget;
    sidebar->setObjectName(QStringLiteral("desktop-sidebar"));
    sidebar->setFixedWidth(kSidebarWidth);
    QPalette colors = sidebar->palette();
    colors.setColor(QPalette::Window, DesktopTheme::headerBackground());
    sidebar->setPalette(colors);
    sidebar->setAutoFillBackground(true);

    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(0, 14, 0, 15);
    column->setSpacing(0);
    column->addWidget(new DesktopTitlebarBrand);
    column->addSpacing(18);

    auto* pages = new QVBoxLayout;
    pages->setSpacing(5);
    // The entries are listed in sidebar order; each becomes a checkable page button whose click
    // calls setPage with its own page, captured by value.
    const struct {
        DesktopPage page;
        const char* title;
        DesktopSymbols::Symbol symbol;
    } entries[] = {{DesktopPage::microphone, "Microphone", DesktopSymbols::Symbol::mic},
                   {DesktopPage::settings, "Settings", DesktopSymbols::Symbol::gearshape},
                   {DesktopPage::help, "Help", DesktopSymbols::Symbol::questionmarkCircle}};
    for (const auto& entry : entries) {
        auto* button =
            new DesktopSidebarButton(QString::fromUtf8(entry.title), entry.symbol, language_, true);
        connect(button, &QAbstractButton::clicked, this,
                [this, page = entry.page] { setPage(page); });
        pages->addWidget(button);
        // pageButtons_ keeps the page-to-button pairs that setPage and pageButton search.
        pageButtons_.append({entry.page, button});
    }
    column->addLayout(pages);
    // The stretch pushes the separator, Feedback and the language button to the bottom of the
    // sidebar.
    column->addStretch(1);
    column->addSpacing(30);

    auto* separator = new DesktopRule(Qt::Horizontal, 0.7);
    column->addWidget(desktopPadded(separator, 13, 0, 13, 8));

    auto* feedback = new DesktopSidebarButton(QStringLiteral("Feedback"),
                                              DesktopSymbols::Symbol::bubbleLeft, language_, false);
    connect(feedback, &QAbstractButton::clicked, this, [this] {
        const QUrl url = feedbackUrl();
        // The URL is opened only when it is valid and an opener is set, and the opener's result is
        // ignored.
        if (url.isValid() && services_.openUrl) {
            services_.openUrl(url);
        }
    });
    column->addWidget(feedback);
    column->addWidget(new LanguageButton(language_));
    return sidebar;
}

// Each call builds a new page wrapped in a scroll area and returns that scroll area, which becomes
// current_.
QWidget* DesktopPanel::buildPage(DesktopPage page) {
    switch (page) {
        case DesktopPage::microphone: {
            auto* microphone = new DesktopMicrophonePage(model_, language_);
            QScrollArea* scroller = DesktopStyle::makePageScroller(microphone);
            // The microphone page is installed as an event filter on its scroll area, so it sees
            // the scroller's events first.
            scroller->installEventFilter(microphone);
            return scroller;
        }
        case DesktopPage::settings:
            return DesktopStyle::makePageScroller(
                new DesktopSettingsPanel(setup_, updates_, language_, services_));
        case DesktopPage::help:
            return DesktopStyle::makePageScroller(
                new DesktopHelpPanel(setup_, showSetup_, language_));
    }
    // Reached only by a value outside the three listed pages.
    return nullptr;
}

// Selection is reapplied even when the page does not change, which restores the look of the button
// that was just clicked.
void DesktopPanel::setPage(DesktopPage page) {
    for (const auto& [which, button] : pageButtons_) {
        button->setSelected(which == page);
    }
    if (page == page_) {
        return;
    }
    page_ = page;
    // The page leaving is discarded with all its view state; the new one starts afresh.
    delete current_;
    current_ = buildPage(page);
    // A widget added to an already visible parent stays hidden until show is called.
    pageArea_->layout()->addWidget(current_);
    current_->show();
    // Emitted only when the page actually changed.
    emit pageChanged(page);
}

// A linear search over the three pairs; a page without a button gives null.
DesktopSidebarButton* DesktopPanel::pageButton(DesktopPage page) const {
    for (const auto& [which, button] : pageButtons_) {
        if (which == page) {
            return button;
        }
    }
    return nullptr;
}
