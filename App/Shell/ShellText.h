// Texts that come from outside the program (device names, engine and driver errors) are shown
// as they are: never read as markup, never as a menu mnemonic.
#pragma once

#include <QString>

namespace ShellText {

// A tooltip that shows `text` literally, even when it looks like markup.
QString plainToolTip(const QString& text);

}  // namespace ShellText
