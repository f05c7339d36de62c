// A text whose emoji are drawn in the "Emoji" family (Noto Color Emoji), at most maxLines lines
// (0: no limit), the last one cut with an ellipsis.
import QtQuick
import Veyra.Widgets

Item {
    id: root
    property string text
    property font font: Theme.bodyMedium
    property color color: Theme.onSurface
    property int maxLines: 0

    // The natural one-line width: rich text's own implicit width follows the width it is given.
    implicitWidth: Math.ceil(TextFit.width(text, font))
    implicitHeight: shown.implicitHeight
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Text {
        id: shown
        anchors.left: parent.left
        anchors.right: parent.right
        textFormat: Text.RichText
        text: Emoji.richText(root.text, root.font, root.width, root.maxLines)
        font: root.font
        color: root.color
        wrapMode: root.maxLines === 1 ? Text.NoWrap : Text.Wrap
        maximumLineCount: root.maxLines > 0 ? root.maxLines : 2147483647
    }
}
