#pragma once

#include <QComboBox>
#include <QPointer>
#include <functional>

#include "PanelMenuOption.h"

class AppLanguage;

// The desktop window's input-device field: a drop-down list drawn as a rounded field with the
// translated title (shortened in the middle) and a chevron. The list is rebuilt only when the
// options or the interface language change.
//
// It acts on the user's picks only (`activated`), never on index changes: rebuilding or
// re-selecting the list moves the index, and acting on that would overwrite the saved choice.
// Every pick of an enabled entry reaches onSelect, also a pick of the entry already selected.
class DesktopInputPicker : public QComboBox {
    Q_OBJECT

  public:
    static constexpr int kWidth = 240;
    static constexpr int kMinimumWidth = 150;
    static constexpr int kIdealStackedWidth = 200;
    static constexpr int kHeight = 39;

    explicit DesktopInputPicker(AppLanguage* language, QWidget* parent = nullptr);

    // The options, the id whose entry is selected and the field's English title.
    void setState(const QList<PanelMenuOption>& options, const QString& selectedID,
                  const QString& title);

    std::function<void(const QString& id)> onSelect;

    QList<PanelMenuOption> options() const { return options_; }
    QString title() const { return title_; }
    // The title as drawn in the field at its current width.
    QString displayedTitle() const;
    // How often the list has been built (it is built only for new options or a new language).
    int menuBuilds() const { return menuBuilds_; }

    QSize sizeHint() const override { return {kWidth, kHeight}; }
    QSize minimumSizeHint() const override { return {kMinimumWidth, kHeight}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    // The wheel never changes the choice while the page scrolls under the pointer.
    void wheelEvent(QWheelEvent* event) override;

  private:
    void rebuildIfNeeded();
    void updateSelectionAndTexts();
    void picked(int index);
    QString code() const;
    QRect titleRect() const;

    QPointer<AppLanguage> language_;
    QList<PanelMenuOption> options_;
    QString selectedID_;
    QString title_;
    QList<PanelMenuOption> builtOptions_;
    QString builtCode_;
    bool built_ = false;
    int menuBuilds_ = 0;
};
