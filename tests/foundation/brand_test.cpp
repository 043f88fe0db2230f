/*
 * Checks the brand artwork helpers end to end. The shipped images must load and render mostly
 * opaque at several device pixel ratios. A missing resource must fall back to the icon's artwork,
 * or to a blank 512 by 512 image, rather than leave a hole. The status image stays an 18 by 18
 * template that takes the tint passed to pixmap. The view widget must fill its fixed square. The
 * make* factories take a resource path and a fallback image, so a path that does not exist drives
 * each fallback.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "BrandMark.h"

namespace {

// A resource path expected not to exist, used to push each factory onto its fallback.
const QString kMissing = QStringLiteral(":/quorvane/does-not-exist.svg");

// Counts pixels with any alpha at all, which tells painted artwork from a fully transparent image.
int opaquePixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            count += qAlpha(image.pixel(x, y)) > 0;
        }
    }
    return count;
}

TEST(BrandMarkTest, ShippedArtworkLoadsAndRendersAtAnyScale) {
    EXPECT_FALSE(BrandMark::appIcon().isNull());
    EXPECT_FALSE(BrandMark::logo().isNull());
    // When both resources load, the logo and the icon differ; the fallback test below expects them
    // to match once the logo is missing.
    EXPECT_FALSE(BrandMark::logo().sameArtwork(BrandMark::appIcon()));
    const BrandImage& status = BrandMark::statusItemImage();
    EXPECT_EQ(status.size(), QSize(18, 18));
    EXPECT_TRUE(status.isTemplate());
    // Each image is built once.
    EXPECT_EQ(&BrandMark::logo(), &BrandMark::logo());

    for (qreal ratio : {1.0, 1.5, 2.0, 3.0}) {
        const QPixmap pixmap = BrandMark::logo().pixmap(QSize(24, 24), ratio);
        // The pixmap is the logical size times the ratio, e.g. 24 at ratio 1.5 gives 36 by 36
        // pixels, and more than half of them must be painted.
        EXPECT_EQ(pixmap.size(), QSize(24, 24) * ratio);
        EXPECT_GT(opaquePixels(pixmap.toImage()), pixmap.width() * pixmap.height() / 2);
    }
}

TEST(BrandMarkTest, MissingResourcesFallBackWithoutHoles) {
    const BrandImage icon = BrandMark::makeAppIcon(QStringLiteral(":/quorvane/AppIcon.svg"));
    const BrandImage logo = BrandMark::makeLogo(kMissing, icon);
    EXPECT_TRUE(logo.sameArtwork(icon));
    // The status image falls back to the logo, which already fell back to the icon, so it carries
    // the icon's artwork but keeps its own 18 by 18 template form.
    const BrandImage status = BrandMark::makeStatusItemImage(kMissing, logo);
    EXPECT_TRUE(status.sameArtwork(icon));
    EXPECT_EQ(status.size(), QSize(18, 18));
    EXPECT_TRUE(status.isTemplate());
    // The copy leaves the logo as it was.
    EXPECT_EQ(logo.size(), icon.size());
    EXPECT_FALSE(logo.isTemplate());

    // With the icon missing too, the result reports null yet keeps a 512 by 512 size, and a status
    // image built from it through the logo draws nothing.
    const BrandImage blank = BrandMark::makeAppIcon(kMissing);
    EXPECT_TRUE(blank.isNull());
    EXPECT_EQ(blank.size(), QSize(512, 512));
    const BrandImage blankStatus =
        BrandMark::makeStatusItemImage(kMissing, BrandMark::makeLogo(kMissing, blank));
    EXPECT_EQ(blankStatus.size(), QSize(18, 18));
    EXPECT_TRUE(blankStatus.isTemplate());
    EXPECT_EQ(opaquePixels(blankStatus.pixmap(QSize(18, 18)).toImage()), 0);
}

TEST(BrandMarkTest, ViewOccupiesExactlyItsSizeAndStretchesTheLogo) {
    BrandMarkView view(24);
    EXPECT_EQ(view.size(), QSize(24, 24));
    EXPECT_EQ(view.sizeHint(), QSize(24, 24));
    QImage image(24, 24, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    view.render(&image);
    // Stretched to fill: the corners' neighbourhood is painted on every side.
    EXPECT_GT(qAlpha(image.pixel(12, 1)), 0);
    EXPECT_GT(qAlpha(image.pixel(1, 12)), 0);
    EXPECT_GT(qAlpha(image.pixel(22, 12)), 0);
    EXPECT_GT(qAlpha(image.pixel(12, 22)), 0);
}

}  // namespace

namespace {

TEST(BrandMarkTest, TemplateImagesTakeTheHostsTint) {
    const BrandImage& status = BrandMark::statusItemImage();
    // At ratio 2 the 18 by 18 template becomes 36 by 36 device pixels, and every fully opaque
    // pixel must take the red channel of the tint given; at least 50 such pixels are required.
    const QImage dark = status.pixmap(QSize(18, 18), 2.0, QColor(20, 20, 20)).toImage();
    const QImage light = status.pixmap(QSize(18, 18), 2.0, QColor(250, 250, 250)).toImage();
    ASSERT_EQ(dark.size(), QSize(36, 36));
    int painted = 0;
    for (int y = 0; y < dark.height(); ++y) {
        for (int x = 0; x < dark.width(); ++x) {
            const QColor d = dark.pixelColor(x, y);
            if (d.alpha() == 255) {
                ++painted;
                EXPECT_EQ(d.red(), 20);
                EXPECT_EQ(light.pixelColor(x, y).red(), 250);
            }
        }
    }
    EXPECT_GT(painted, 50);
    // The logo keeps its own colours.
    EXPECT_EQ(BrandMark::logo().pixmap(QSize(24, 24), 1.0, Qt::red).toImage(),
              BrandMark::logo().pixmap(QSize(24, 24)).toImage());
}

}  // namespace
