/*
 * Tests the desktop window controller in two layers. The static helpers fit a frame onto a list of
 * screen rectangles and convert a frame to and from settings text. A fixture-built controller
 * restores its frame from settings, keeps it at or above the minimum content size, and writes
 * every move, resize and close back. Further tests follow the visibility reports the fixture
 * collects through onVisibilityChange, check that closing only hides the window, and check where
 * Ctrl+Q is routed. The last tests check that the microphone and settings pages lay out at the
 * minimum size without scrolling.
 */
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>

#include "DesktopMicrophonePage.h"
#include "DesktopWindowController.h"
#include "desktop_fakes.h"

namespace {

// The minimum content size that every geometry check compares against; the saved frames below show
// it as 1040 by 650.
const QSize kMinimum(DesktopWindowController::kMinimumContentWidth,
                     DesktopWindowController::kMinimumContentHeight);

// fittedFrame chooses the screen that overlaps the frame most, keeps the size within that screen
// but never below the minimum, and moves the frame so its top left lies on the screen.
TEST(DesktopFrameTest, FitsOntoTheScreenShowingMostOfIt) {
    const QRect left(0, 0, 1600, 1000);
    const QRect right(1600, 0, 900, 560);
    // Its available area runs from y 40 to 640, so it is only 600 tall, which is less than the 650
    // minimum.
    const QRect lowered(0, 40, 1600, 600);  // a panel along the top edge
    struct Case {
        const char* what;
        QRect frame;
        QList<QRect> screens;
        QRect expected;
    };
    // Example, hanging over: the frame spans x 900 to 2100 on a 1600-wide screen, so it moves left
    // by 500 to 400; its bottom at 1060 passes 1000 by 60, so y becomes 240. Straddling: the
    // overlap with left is 300×700 = 210000 and with right is 800×510 = 408000, so right wins.
    // Equal parts: both overlaps are 550×500; left wins, the height grows to 650, and x becomes
    // 1600 − 1100 = 500.
    const Case cases[] = {
        {"inside: unchanged", {100, 80, 1200, 760}, {left, right}, {100, 80, 1200, 760}},
        {"larger than the screen: shrunk to it",
         {-50, -20, 2000, 1400},
         {left},
         {0, 0, 1600, 1000}},
        {"hanging over the right edge: moved in",
         {900, 300, 1200, 760},
         {left},
         {400, 240, 1200, 760}},
        {"small screen: minimum kept, left and top edges on the screen",
         {1700, 100, 1040, 650},
         {left, right},
         {1600, 0, 1040, 650}},
        {"taller than the screen even at its minimum: the title bar stays on it",
         {100, 500, 1200, 700},
         {lowered},
         {100, 40, 1200, 650}},
        {"straddling: the screen with the larger part",
         {1300, 50, 1100, 700},
         {left, right},
         {1600, 0, 1040, 650}},
        {"equal parts: the earlier screen",
         {1600 - 550, 0, 1100, 500},
         {left, right},
         {500, 0, 1100, 650}},
        {"on no screen: the first screen",
         {5000, 5000, 1100, 700},
         {right, left},
         {1600, 0, 1040, 650}},
        {"no screen at all: unchanged", {5000, 5000, 10, 10}, {}, {5000, 5000, 10, 10}},
    };
    // The case text is streamed into the failure message, so a failing row names itself.
    for (const Case& c : cases) {
        EXPECT_EQ(DesktopWindowController::fittedFrame(c.frame, kMinimum, c.screens), c.expected)
            << c.what;
    }
}

// parseFrame accepts exactly four whitespace-separated integers, with padding allowed around them
// and a negative origin allowed. A missing or extra number, a word, a fraction or a zero size
// gives nullopt.
TEST(DesktopFrameTest, ReadsOnlyFourWholeNumbersWithAPositiveSize) {
    struct Case {
        const char* text;
        std::optional<QRect> expected;
    };
    const Case cases[] = {
        {"100 80 1200 760", QRect(100, 80, 1200, 760)},
        {"  -300 20   1100 700 ", QRect(-300, 20, 1100, 700)},
        {"", std::nullopt},
        {"100 80 1200", std::nullopt},
        {"100 80 1200 760 0 0 1600 1000", std::nullopt},  // another program's layout
        {"100 80 wide 760", std::nullopt},
        {"100 80 0 760", std::nullopt},
        {"100.5 80 1200 760", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DesktopWindowController::parseFrame(QString::fromUtf8(c.text)), c.expected)
            << c.text;
    }
    // A round trip through formatFrame keeps a negative origin, so a window on a screen left of
    // the primary one can be restored.
    EXPECT_EQ(DesktopWindowController::parseFrame(
                  DesktopWindowController::formatFrame(QRect(-7, 3, 1100, 700))),
              QRect(-7, 3, 1100, 700));
}

class DesktopWindowTest : public DesktopFixture {
  protected:
    // Each controller gets the fixture's shared fakes and settings. The setup callback only counts
    // how often it is invoked. Every visibility change appends an (isPresented, controlsVisible)
    // pair to reports; the raw controller pointer captured here is valid only while the returned
    // controller lives.
    std::unique_ptr<DesktopWindowController> makeWindow() {
        auto controller = std::make_unique<DesktopWindowController>(
            *audio, *setup, *updates, *settings.get(), [this] { ++setupShown; }, services());
        controller->onVisibilityChange = [this, c = controller.get()] {
            reports.append({c->isPresented(), c->controlsVisible()});
        };
        return controller;
    }
    // Reads the raw saved text, so tests compare exact strings rather than parsed rectangles.
    QString savedFrame() {
        return settings.get()->value(DesktopWindowController::kFrameKey).toString();
    }
    void saveFrame(const QString& text) {
        settings.get()->setValue(DesktopWindowController::kFrameKey, text);
    }

    int setupShown = 0;
    QList<QPair<bool, bool>> reports;
};

// The saved frame is applied at construction, before show. Each geometry change is written at once
// rather than only on close. A resize to 400×300 is raised to the minimum, and the raised frame is
// the one saved.
TEST_F(DesktopWindowTest, RestoresTheSavedFrameAndSavesEveryMoveResizeAndClose) {
    saveFrame(QStringLiteral("100 80 1200 760"));
    auto controller = makeWindow();
    QWidget* window = controller->window();
    EXPECT_EQ(window->geometry(), QRect(100, 80, 1200, 760));
    controller->show();
    EXPECT_EQ(window->geometry(), QRect(100, 80, 1200, 760));

    window->move(window->pos() + QPoint(30, 20));
    EXPECT_EQ(savedFrame(), QStringLiteral("130 100 1200 760"));
    window->resize(1300, 800);
    EXPECT_EQ(savedFrame(), QStringLiteral("130 100 1300 800"));
    // Never below the minimum client area, whoever asks.
    window->resize(400, 300);
    EXPECT_EQ(window->size(), kMinimum);
    EXPECT_EQ(savedFrame(), QStringLiteral("130 100 1040 650"));

    window->setGeometry(200, 150, 1100, 700);
    window->close();
    EXPECT_EQ(savedFrame(), QStringLiteral("200 150 1100 700"));

    // The next launch comes back where the last one was left.
    controller.reset();
    auto next = makeWindow();
    EXPECT_EQ(next->window()->geometry(), QRect(200, 150, 1100, 700));
}

// Empty text, a brace-style layout and three numbers are all rejected by parseFrame. In each case
// the window falls back to the minimum size centred on the primary screen, within one pixel for
// rounding, and that centred frame is written back in a form parseFrame accepts.
TEST_F(DesktopWindowTest, WithoutAUsableSavedFrameTheWindowIsCentredAtItsMinimum) {
    for (const char* saved : {"", "{{100, 80}, {1200, 760}}", "1 2 3"}) {
        saveFrame(QString::fromUtf8(saved));
        auto controller = makeWindow();
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        EXPECT_EQ(controller->window()->size(), kMinimum) << saved;
        EXPECT_LE((controller->window()->geometry().center() - screen.center()).manhattanLength(),
                  1)
            << saved;
        EXPECT_EQ(DesktopWindowController::parseFrame(savedFrame()),
                  controller->window()->geometry())
            << saved;
    }
}

// Depends on the test environment's second screen being shorter than the minimum; the ASSERT stops
// the test early if it is not. The window keeps its minimum size, and its outer frame is pinned to
// the small screen's corner.
TEST_F(DesktopWindowTest, OnAScreenSmallerThanTheMinimumTheWindowKeepsItsSizeAndTitleBar) {
    const QRect small = QGuiApplication::screens().at(1)->availableGeometry();
    ASSERT_LT(small.height(), kMinimum.height());
    saveFrame(QStringLiteral("%1 100 1100 700").arg(small.left() + 100));
    auto controller = makeWindow();
    controller->show();
    QWidget* window = controller->window();
    EXPECT_EQ(window->size(), kMinimum);
    // The outer frame (with its title bar) starts at the small screen's top left corner.
    EXPECT_EQ(window->frameGeometry().topLeft(), small.topLeft());

    // Shown again after being moved off every screen, it comes back.
    window->move(6000, 6000);
    // show refits the frame, so a window moved to 6000,6000, away from every screen, lands on the
    // first screen again.
    controller->show();
    EXPECT_TRUE(QGuiApplication::screens().at(0)->availableGeometry().contains(
        window->frameGeometry().topLeft()));
}

// Each of the seven steps from the first show to the last refreshVisibility yields exactly one
// report, in the same order as expected; setPage yields none. Closing hides the window, so both
// QPointers stay non-null, the same window is reused on the next show, and the chosen page is
// kept.
TEST_F(DesktopWindowTest, ReportsVisibilityAndOnlyHidesWhenClosed) {
    auto controller = makeWindow();
    EXPECT_FALSE(controller->isPresented());
    controller->show();
    controller->panel()->setPage(DesktopPage::help);
    QPointer<QWidget> window = controller->window();
    QPointer<DesktopPanel> panel = controller->panel();

    window->showMinimized();
    window->showNormal();
    window->close();
    EXPECT_TRUE(window && panel) << "closing only hides";
    EXPECT_FALSE(window->isVisible());
    controller->show();
    controller->refreshVisibility(true);
    controller->refreshVisibility(false);

    const QList<QPair<bool, bool>> expected{{true, true},   {true, false}, {true, true},
                                            {false, false}, {true, true},  {true, false},
                                            {true, true}};
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(controller->window(), window.data());
    EXPECT_EQ(panel->page(), DesktopPage::help) << "the page survives closing";
}

// The ASSERT makes sure the window is active before the key is sent, so a missed shortcut is not
// confused with a failed activation. Without onQuit, Ctrl+Q clears the desired running state and
// stops the worker synchronously once.
TEST_F(DesktopWindowTest, ControlQQuitsTheApplication) {
    auto controller = makeWindow();
    controller->show();
    audio->setDesiredRunning(true);
    controller->window()->activateWindow();
    QApplication::processEvents();
    ASSERT_EQ(QApplication::activeWindow(), controller->window());
    QTest::keyClick(controller->window(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(audio->desiredRunning());
    EXPECT_EQ(worker.count("stopSynchronously"), 1u);

    // With the application's own quit installed, Ctrl+Q goes there instead.
    int quits = 0;
    // Once onQuit is set, the worker's stop count stays at 1, so the default stop path is skipped
    // entirely.
    controller->onQuit = [&quits] { ++quits; };
    QTest::keyClick(controller->window(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(worker.count("stopSynchronously"), 1u);
}

// processEvents lets the layout settle after the resize. The page's content width is the 1040
// minimum less the sidebar width, 1, and 64 pixels, and at that width the sections are placed side
// by side.
TEST_F(DesktopWindowTest, AtItsMinimumSizeTheMicrophonePageHasItsSectionsSideBySide) {
    auto controller = makeWindow();
    controller->show();
    controller->window()->resize(kMinimum);
    QApplication::processEvents();
    auto* page = controller->panel()->findChild<DesktopMicrophonePage*>();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->contentWidth(), 1040 - DesktopPanel::kSidebarWidth - 1 - 64);
    EXPECT_TRUE(page->sideBySide());
}

}  // namespace

namespace {

// What the settings page shows a new user, in every interface language, at the window's minimum
// size: the whole page without a scroll bar.
class DesktopPagesFitTest : public DesktopWindowTest {};

// The settings page is checked in three setup states, and in each state in every interface
// language. A vertical scroll bar maximum of 0 means the whole content fits in the viewport; on
// failure the message prints the content height against the viewport height.
TEST_F(DesktopPagesFitTest, TheSettingsPageFitsAtTheMinimumSizeInEveryLanguage) {
    struct State {
        const char* what;
        bool updatesConfigured;
        bool removed;
    };
    const State states[] = {{"installed", true, false},
                            {"no update settings", false, false},
                            {"just removed", false, true}};
    for (const State& state : states) {
        makeUpdates(state.updatesConfigured);
        // The driver is marked present and setup refreshed before the window exists, so the
        // uninstall below has something to remove.
        if (state.removed) {
            system->driverPresent = true;
            setup->refresh();
        }
        auto controller = makeWindow();
        controller->show();
        controller->window()->resize(kMinimum);
        controller->panel()->setPage(DesktopPage::settings);
        // The uninstall, the recycle answer, the hop and the poll with one built-in device take
        // the page into its just-removed state after it is already shown.
        if (state.removed) {
            setup->uninstallDriver();
            system->answerRecycle(std::nullopt);
            hop();
            poll({device("builtin", true)}, false);
        }
        auto* scroller = controller->window()->findChild<QScrollArea*>();
        ASSERT_NE(scroller, nullptr);
        for (const AppLocale& locale : AppLocale::all()) {
            AppLanguage::shared().set(locale.id);
            // processEvents lets the page re-lay out in the new language before the scroll range
            // is read.
            QApplication::processEvents();
            EXPECT_EQ(scroller->verticalScrollBar()->maximum(), 0)
                << state.what << ", " << locale.id.toStdString() << ": "
                << scroller->widget()->height() << " in " << scroller->viewport()->height();
        }
        // Switching back to English keeps the next state, and later tests, from starting in the
        // last locale of the list.
        AppLanguage::shared().set(QStringLiteral("en"));
    }
}

}  // namespace
