// A frame's Reset action (icon 0xE523): asks "Make sure to reset" and runs `reset` on Confirm.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets

FrameIconButton {
    id: button
    objectName: "resetAction"
    property var reset: null
    glyph: Icons.glyph(0xE523)
    accessibleName: Texts.reset
    ToolTip.text: Texts.reset
    ToolTip.visible: hovered
    ToolTip.delay: 500
    onClicked: DialogHost.showMessage(Texts.reset, Texts.resetTip).then((ok) => {
        if (ok === true && button.reset) button.reset()
    })
}
