#pragma once

#include <QString>
#include <QWidget>

// A status line of the settings page and the setup window: a short accent bar at the leading
// edge beside a status text in secondary colour. The title is English and is translated into
// the current interface language whenever it is drawn; the text wraps onto as many lines as it
// needs and is never cut. For accessibility the row is one element named by the translated
// title; callers give it their own identifier as objectName.
class DesktopSettingsStatus : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kBarWidth = 2;
    static constexpr int kBarHeight = 15;
    static constexpr int kSpacing = 9;
    static constexpr int kFontSize = 13;

    explicit DesktopSettingsStatus(const QString& title = {}, QWidget* parent = nullptr);

    QString title() const { return title_; }
    void setTitle(const QString& title);
    // The title as drawn now, in the current interface language.
    QString displayedText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

    // Where the bar and the text are drawn at the current size (mirrored right to left).
    QRect barRect() const;
    QRect textRect() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void retranslate();
    int textHeight(int textWidth) const;

    QString title_;
};
