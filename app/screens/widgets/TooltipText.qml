// A one-line text cut with an ellipsis; when it does not fit the width it is given, hovering it
// shows the full text in a tooltip.
import QtQuick
import Veyra.Widgets
import QtQuick.Controls

Text {
    id: root
    readonly property bool cut: !TextFit.fits(text, font, width)
    readonly property bool tooltipShown: ToolTip.visible
    readonly property string tooltipText: ToolTip.text

    elide: Text.ElideRight
    maximumLineCount: 1
    wrapMode: Text.NoWrap
    color: Theme.onSurface
    font: Theme.bodyMedium
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    HoverHandler {
        id: hover
        enabled: root.cut
    }
    ToolTip.visible: root.cut && hover.hovered
    ToolTip.text: root.cut ? root.text : ""
    ToolTip.delay: 500
}
