// The floating test button: 56 x 56; a press shrinks it away over 200 ms and runs the action,
// which calls back when done; it grows back if still shown. Presses while animating are ignored.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets
import Veyra.Screens

AbstractButton {
    id: button
    objectName: "delayTestFab"
    property var testAction: null   // function (done)
    readonly property bool animating: shrink.running || grow.running
    property bool busy: false
    width: 56
    height: 56
    Accessible.name: "Test delays"
    Accessible.role: Accessible.Button
    transformOrigin: Item.Center

    background: Rectangle {
        radius: width / 2
        color: Theme.primaryContainer
    }
    contentItem: Text {
        text: Icons.glyph(0xF06BF)
        font.family: Icons.family
        font.pixelSize: 24
        color: Theme.onPrimaryContainer
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    NumberAnimation { id: shrink; target: button; property: "scale"; to: 0; duration: 200 }
    NumberAnimation { id: grow; target: button; property: "scale"; to: 1; duration: 200 }

    onClicked: {
        if (animating || busy)
            return
        busy = true
        shrink.start()
        const done = () => {
            button.busy = false
            if (button.visible)
                grow.start()
        }
        if (testAction)
            testAction(done)
        else
            done()
    }
}
