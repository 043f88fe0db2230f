/*
 * Builds a QPalette from the DesktopTheme colours. It installs that palette for the whole
 * application, together with Qt's Fusion style when the style can be created.
 */
#include "ShellAppearance.h"

#include <QApplication>
#include <QStyleFactory>

#include "DesktopTheme.h"

namespace quorvane::shell {

// Maps each colour role to a theme colour. The bevel roles Light and Midlight are brightened from
// the surface, and Dark is darkened from the background.
QPalette darkPalette() {
    QPalette palette;
    const QColor background = DesktopTheme::background();
    const QColor surface = DesktopTheme::surface();
    const QColor text = DesktopTheme::primaryText();
    const QColor secondary = DesktopTheme::secondaryText();
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, surface);
    palette.setColor(QPalette::AlternateBase, DesktopTheme::headerBackground());
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, surface);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::ToolTipBase, surface);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, secondary);
    palette.setColor(QPalette::Highlight, DesktopTheme::accent());
    palette.setColor(QPalette::HighlightedText, Qt::black);
    palette.setColor(QPalette::Link, DesktopTheme::accent());
    palette.setColor(QPalette::Light, DesktopTheme::adjustedBrightness(surface, 0.15));
    palette.setColor(QPalette::Midlight, DesktopTheme::adjustedBrightness(surface, 0.08));
    palette.setColor(QPalette::Mid, DesktopTheme::stroke());
    palette.setColor(QPalette::Dark, DesktopTheme::adjustedBrightness(background, -0.05));
    palette.setColor(QPalette::Shadow, Qt::black);
    // Setting a colour without naming a group applies it to every colour group. Only these three
    // text roles get a separate Disabled colour, the secondary text colour.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, secondary);
    }
    return palette;
}

void applyDarkAppearance(QApplication& app) {
    // If Fusion cannot be created, the current style stays, but the palette is still applied.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        QApplication::setStyle(fusion);
    }
    app.setPalette(darkPalette());
}

}  // namespace quorvane::shell
