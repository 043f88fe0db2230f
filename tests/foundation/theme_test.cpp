/*
 * Checks the dark desktop palette and the switch and action button drawn with it, by rendering
 * widgets into images and sampling pixels. Rendering happens over an opaque backdrop, so a faded
 * control reads as a blend; for example, an accent red of about 245 at 0.45 over black gives about
 * 110. Button tests cover the order in which the destructive, prominent and pressed looks override
 * each other, and that labels translated for every supported locale fit at their own size hint.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QTest>

#include "AppLanguage.h"
#include "DesktopTheme.h"
#include "L10n.h"
#include "qt_printers.h"

namespace {

// The widget drawn over an opaque backdrop, at one device pixel per logical pixel.
QImage render(QWidget& widget, const QColor& backdrop = Qt::black) {
    // The image takes the widget's current size, so test pixel coordinates are widget coordinates.
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(backdrop);
    // Only DrawChildren is passed, leaving out the window background, so the backdrop shows
    // wherever the widget paints nothing.
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Alpha is ignored, since the filled image is opaque. Each RGB channel may differ by up to 3 to
// absorb antialiasing and float-to-byte rounding.
bool near(const QColor& a, const QColor& b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// A tolerance of 1e-3 is about a quarter of one 8-bit step (1/255 is about 0.0039), so each
// channel must match its byte value. Alpha must be exactly 255.
TEST(DesktopThemeTest, PaletteHoldsTheEightOpaqueColours) {
    struct Entry {
        QColor color;
        double r, g, b;
    };
    const Entry entries[] = {
        {DesktopTheme::background(), 0.125, 0.118, 0.106},
        {DesktopTheme::headerBackground(), 0.071, 0.069, 0.065},
        {DesktopTheme::primaryText(), 0.96, 0.95, 0.93},
        {DesktopTheme::secondaryText(), 0.69, 0.68, 0.65},
        {DesktopTheme::accent(), 0.96, 0.74, 0.32},
        {DesktopTheme::attention(), 244 / 255.0, 168 / 255.0, 80 / 255.0},
        {DesktopTheme::stroke(), 0.27, 0.26, 0.24},
        {DesktopTheme::surface(), 0.16, 0.15, 0.14},
    };
    for (const Entry& e : entries) {
        EXPECT_NEAR(e.color.redF(), e.r, 1e-3);
        EXPECT_NEAR(e.color.greenF(), e.g, 1e-3);
        EXPECT_NEAR(e.color.blueF(), e.b, 1e-3);
        EXPECT_EQ(e.color.alpha(), 255);
    }
}

// Reduced motion makes each render show the final knob position. With the switch on, the knob sits
// on the right in left-to-right layout and on the left in right-to-left layout, with the accent
// track on the other side.
TEST(DesktopSwitchTest, KnobSitsAtTheTrailingEndWhenOnInEitherDirection) {
    DesktopSwitch control;
    control.setReduceMotion(true);
    const QColor knob = QColor::fromRgbF(0.98f, 0.98f, 0.98f);
    const QPoint leftKnob(14, 14);
    const QPoint rightKnob(DesktopSwitch::kWidth - 14, 14);

    QImage off = render(control);
    EXPECT_TRUE(near(off.pixelColor(leftKnob), knob));
    EXPECT_TRUE(near(off.pixelColor(rightKnob), QColor::fromRgbF(0.28f, 0.28f, 0.28f)));

    control.setChecked(true);
    QImage on = render(control);
    EXPECT_TRUE(near(on.pixelColor(rightKnob), knob));
    EXPECT_TRUE(near(on.pixelColor(leftKnob), DesktopTheme::accent()));

    control.setLayoutDirection(Qt::RightToLeft);
    QImage rtl = render(control);
    EXPECT_TRUE(near(rtl.pixelColor(leftKnob), knob));
    EXPECT_TRUE(near(rtl.pixelColor(rightKnob), DesktopTheme::accent()));
}

// A click while disabled leaves the value checked; the same click toggles it once the switch is
// enabled again.
TEST(DesktopSwitchTest, DisabledSwitchIsFadedAndIgnoresClicksButShowsItsValue) {
    DesktopSwitch control;
    control.setReduceMotion(true);
    control.setChecked(true);
    control.setEnabled(false);
    control.show();
    QTest::mouseClick(&control, Qt::LeftButton, {}, QPoint(28, 14));
    EXPECT_TRUE(control.isChecked());

    // Accent at 0.45 over black.
    const QColor faded = render(control).pixelColor(14, 14);
    const QColor accent = DesktopTheme::accent();
    EXPECT_NEAR(faded.red(), accent.red() * 0.45, 3);
    EXPECT_NEAR(faded.green(), accent.green() * 0.45, 3);

    control.setEnabled(true);
    QTest::mouseClick(&control, Qt::LeftButton, {}, QPoint(28, 14));
    EXPECT_FALSE(control.isChecked());
}

TEST(DesktopSwitchTest, ReduceMotionMovesTheKnobAtOnceOtherwiseItAnimates) {
    DesktopSwitch control;
    control.show();
    control.setChecked(true);
    EXPECT_TRUE(control.animating());
    EXPECT_LT(control.knobPosition(), 1.0);

    DesktopSwitch still;
    still.setReduceMotion(true);
    still.show();
    still.setChecked(true);
    EXPECT_FALSE(still.animating());
    EXPECT_EQ(still.knobPosition(), 1.0);
}

// Destructive changes only the text colour. Prominent then overrides it with an accent fill, black
// text and no border, and pressing darkens the fill by -0.07 through adjustedBrightness.
TEST(DesktopActionButtonTest, ColoursFollowProminentThenDestructive) {
    DesktopActionButton button("Install");
    EXPECT_EQ(button.fillColor(), DesktopTheme::surface());
    EXPECT_EQ(button.textColor(), DesktopTheme::primaryText());
    EXPECT_EQ(button.borderWidth(), 1);

    button.setDestructive(true);
    EXPECT_EQ(button.fillColor(), DesktopTheme::surface());
    EXPECT_EQ(button.textColor(), QColor::fromRgbF(0.96f, 0.49f, 0.43f));
    EXPECT_EQ(button.borderWidth(), 1);

    button.setProminent(true);
    EXPECT_EQ(button.fillColor(), DesktopTheme::accent());
    EXPECT_EQ(button.textColor(), QColor(Qt::black));
    EXPECT_EQ(button.borderWidth(), 0);

    button.setDown(true);
    EXPECT_EQ(button.fillColor(), DesktopTheme::adjustedBrightness(DesktopTheme::accent(), -0.07));
    EXPECT_LT(button.fillColor().lightness(), DesktopTheme::accent().lightness());
}

// Every label, translated for each locale and laid out in that locale's direction, must display
// whole at its own size hint. A 60-pixel-wide button shows that elision ends in U+2026.
TEST(DesktopActionButtonTest, LabelsAreNeverCutAtTheButtonsOwnSizeInAnyLanguage) {
    const char* labels[] = {
        "Done",       "Install",        "Reinstall Driver",         "Uninstall Driver",
        "Open Setup", "Getting ready…", "Open Microphone Settings", "Check for updates",
        "Cancel"};
    for (const AppLocale& locale : AppLocale::all()) {
        for (const char* english : labels) {
            DesktopActionButton button(L10n::translate(QString::fromUtf8(english), locale.id));
            button.setLayoutDirection(AppLanguage::layoutDirectionFor(locale.id));
            button.resize(button.sizeHint());
            EXPECT_EQ(button.displayedText(), button.text()) << locale.id.toStdString();
        }
    }
    DesktopActionButton narrow("Reinstall Driver");
    narrow.resize(60, 32);
    EXPECT_TRUE(narrow.displayedText().endsWith(QChar(0x2026)));
}

TEST(DesktopActionButtonTest, SizeAndDisabledProminentLook) {
    DesktopActionButton button("Done");
    button.setProminent(true);
    const QSize hint = button.sizeHint();
    EXPECT_GE(hint.height(), DesktopActionButton::kMinimumHeight);
    // The width is exact: the measured text width plus kSidePadding on each side.
    EXPECT_EQ(hint.width(), DesktopTheme::textWidth(button.font(), "Done") +
                                2 * DesktopActionButton::kSidePadding);
    EXPECT_EQ(button.font().pixelSize(), 13);

    button.resize(hint);
    button.setEnabled(false);
    // Sampled 4 px from the left edge at mid-height, inside the prominent fill.
    const QColor faded = render(button).pixelColor(4, hint.height() / 2);
    const QColor accent = DesktopTheme::accent();
    EXPECT_NEAR(faded.red(), accent.red() * 0.45, 3);
    EXPECT_NEAR(faded.blue(), accent.blue() * 0.45, 3);
}

}  // namespace
