#include "ShellText.h"

#include <QTextDocument>

namespace ShellText {

QString plainToolTip(const QString& text) {
    if (text.isEmpty()) {
        return text;
    }
    // Qt shows a tooltip as rich text when it merely looks like markup; escaped rich text
    // shows every character as written.
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

}  // namespace ShellText
