#pragma once

#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QWidget>
#include <memory>

class QPainter;
class QSvgRenderer;

// A vector image of the brand, drawn from its SVG at whatever size and pixel density it is
// shown, so that it stays crisp at every scale. An image without artwork draws nothing.
class BrandImage {
  public:
    BrandImage() = default;
    // The SVG at `path`; without readable artwork, the blank image of `blankSize`.
    static BrandImage load(const QString& path, QSize blankSize);

    bool isNull() const { return !renderer_; }
    QSize size() const { return size_; }
    bool isTemplate() const { return template_; }
    // A copy of this image shown at `size` and, when `isTemplate`, meant to be tinted by its
    // host; the original is left as it is.
    BrandImage resized(QSize size, bool isTemplate) const;

    // Stretched to fill `target` (not letterboxed).
    void render(QPainter* painter, const QRectF& target) const;
    QPixmap pixmap(QSize logicalSize, qreal devicePixelRatio = 1.0) const;
    // For a template image: its shape filled with `tint`, the colour the host's panel needs
    // (a tray cannot tint an icon itself). Other images are drawn in their own colours.
    QPixmap pixmap(QSize logicalSize, qreal devicePixelRatio, const QColor& tint) const;
    // An icon holding the image at the usual icon sizes.
    QIcon icon() const;

    // Whether both share the same artwork.
    bool sameArtwork(const BrandImage& other) const { return renderer_ == other.renderer_; }

  private:
    std::shared_ptr<QSvgRenderer> renderer_;
    QSize size_{512, 512};
    bool template_ = false;
};

// The three process-wide images of the brand, each built on first use from the program's
// resources with fall-backs, so that a missing resource never leaves a hole: the logo falls back
// to the application icon, the icon to a blank 512 × 512 image.
namespace BrandMark {

const BrandImage& appIcon();
const BrandImage& logo();
// 18 × 18, a template image; the dedicated tray artwork, else the logo.
const BrandImage& statusItemImage();

// The same rules over given resource paths.
BrandImage makeAppIcon(const QString& path);
BrandImage makeLogo(const QString& path, const BrandImage& appIcon);
BrandImage makeStatusItemImage(const QString& path, const BrandImage& logo);

}  // namespace BrandMark

// The logo drawn at a square size of its own, in its own colours; hidden from assistive
// technologies.
class BrandMarkView : public QWidget {
    Q_OBJECT

  public:
    explicit BrandMarkView(int size, QWidget* parent = nullptr);

    QSize sizeHint() const override { return {size_, size_}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int size_;
};
