// A question that asks before a destructive step, drawn like the window it belongs to: the dark
// background, the title and the message in the theme's text colours, Cancel as an ordinary
// button and the destructive action filled with the attention colour. Escape and Cancel decline;
// Return is never taken as a yes (Cancel is the default button).
#pragma once

#include <QDialog>

class DesktopActionButton;
class QLabel;

class DesktopConfirmation : public QDialog {
    Q_OBJECT

  public:
    static constexpr int kWidth = 420;

    explicit DesktopConfirmation(QWidget* parent = nullptr);

    void setText(const QString& title);
    QString text() const;
    void setInformativeText(const QString& message);
    QString informativeText() const;

    DesktopActionButton* cancelButton() const { return cancel_; }
    DesktopActionButton* actionButton() const { return action_; }

  private:
    QLabel* title_;
    QLabel* message_;
    DesktopActionButton* cancel_;
    DesktopActionButton* action_;
};
