/*
 * Loads the brand SVGs into shared renderers and turns them into pixmaps, icons and a painted
 * widget. Copies of a BrandImage share one renderer, so resized() changes only the size and
 * template flag of the copy. The three process-wide images are built lazily as a chain through
 * function-local statics: the logo falls back to the application icon and the tray image to the
 * logo. The first call of statusItemImage() therefore also builds the other two.
 */
#include "BrandMark.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

// A missing file or an invalid SVG gives an image without a renderer but with `blankSize`. On
// success, the SVG's own default size replaces it.
BrandImage BrandImage::load(const QString& path, QSize blankSize) {
    BrandImage image;
    image.size_ = blankSize;
    if (!QFile::exists(path)) {
        return image;
    }
    auto renderer = std::make_shared<QSvgRenderer>(path);
    if (!renderer->isValid()) {
        return image;
    }
    // Ignoring the aspect ratio is what makes render() stretch to the target rectangle.
    renderer->setAspectRatioMode(Qt::IgnoreAspectRatio);
    image.renderer_ = std::move(renderer);
    image.size_ = image.renderer_->defaultSize();
    return image;
}

BrandImage BrandImage::resized(QSize size, bool isTemplate) const {
    BrandImage copy = *this;
    copy.size_ = size;
    copy.template_ = isTemplate;
    return copy;
}

void BrandImage::render(QPainter* painter, const QRectF& target) const {
    if (renderer_) {
        renderer_->render(painter, target);
    }
}

QPixmap BrandImage::pixmap(QSize logicalSize, qreal devicePixelRatio) const {
    // The backing store is scaled by the ratio while painting stays in logical units. For example,
    // 18 × 18 at ratio 2 gives a 36 × 36 pixel map painted as 18 × 18. A null image still yields a
    // transparent pixmap.
    QPixmap result(logicalSize * devicePixelRatio);
    result.setDevicePixelRatio(devicePixelRatio);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    render(&painter, QRectF(QPointF(0, 0), QSizeF(logicalSize)));
    return result;
}

QPixmap BrandImage::pixmap(QSize logicalSize, qreal devicePixelRatio, const QColor& tint) const {
    QPixmap result = pixmap(logicalSize, devicePixelRatio);
    if (template_) {
        QPainter painter(&result);
        // SourceIn keeps the drawn alpha and replaces the colour with the tint, so only the
        // shape's pixels are coloured.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(QRectF(QPointF(0, 0), QSizeF(logicalSize)), tint);
    }
    return result;
}

QIcon BrandImage::icon() const {
    QIcon result;
    for (int side : {16, 18, 22, 24, 32, 48, 64, 128, 256, 512}) {
        result.addPixmap(pixmap(QSize(side, side)));
    }
    return result;
}

namespace BrandMark {

BrandImage makeAppIcon(const QString& path) {
    return BrandImage::load(path, QSize(512, 512));
}

BrandImage makeLogo(const QString& path, const BrandImage& appIcon) {
    const BrandImage logo = BrandImage::load(path, QSize(512, 512));
    return logo.isNull() ? appIcon : logo;
}

BrandImage makeStatusItemImage(const QString& path, const BrandImage& logo) {
    const BrandImage own = BrandImage::load(path, QSize(18, 18));
    // The logo fallback is also resized to 18 × 18 and marked as a template.
    return (own.isNull() ? logo : own).resized(QSize(18, 18), true);
}

const BrandImage& appIcon() {
    static const BrandImage image = makeAppIcon(QStringLiteral(":/quorvane/AppIcon.svg"));
    return image;
}

const BrandImage& logo() {
    static const BrandImage image = makeLogo(QStringLiteral(":/quorvane/BrandLogo.svg"), appIcon());
    return image;
}

const BrandImage& statusItemImage() {
    static const BrandImage image =
        makeStatusItemImage(QStringLiteral(":/quorvane/StatusItem.svg"), logo());
    return image;
}

}  // namespace BrandMark

// Passing mouse events through and refusing focus keep the view purely decorative.
BrandMarkView::BrandMarkView(int size, QWidget* parent) : QWidget(parent), size_(size) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(QString());
    setFocusPolicy(Qt::NoFocus);
}

void BrandMarkView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    BrandMark::logo().render(&painter, QRectF(0, 0, size_, size_));
}
