// The input-device pop-up of the quick controls: System Default, one entry per listed
// microphone and, when the saved choice is not plugged in, that choice greyed out. A drop-down
// list whose closed field is drawn as a rounded box with the current title and a chevron.
#pragma once

#include <QComboBox>
#include <QList>
#include <QString>
#include <functional>

#include "PanelMenuOption.h"

class QuickInputPicker : public QComboBox {
    Q_OBJECT

  public:
    static constexpr int kHeight = 34;
    static constexpr qreal kCornerRadius = 5;
    static constexpr int kSidePadding = 11;

    explicit QuickInputPicker(QWidget* parent = nullptr);

    // Called when the user picks an enabled entry (also the one already selected).
    std::function<void(const QString& id)> onSelect;

    // Takes the options, the id to select and the field's title. The list is rebuilt only when
    // the options or the interface language differ from the last build; otherwise only the
    // selection, the tooltip and the accessible texts follow.
    void setState(const QList<PanelMenuOption>& options, const QString& selectedID,
                  const QString& title);

    const QList<PanelMenuOption>& options() const { return options_; }
    QString title() const { return title_; }
    // How many times the list has been built (tests check that redraws keep it).
    int rebuildCount() const { return rebuilds_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

  private:
    void rebuild(const QString& languageCode);
    void selectID(const QString& id);
    void picked(int index);
    void refreshTexts();

    QList<PanelMenuOption> options_;
    QString languageCode_;
    QString selectedID_;
    QString title_;
    int rebuilds_ = 0;
};
