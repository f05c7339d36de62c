// The check badge of a selected tile: a 16-pixel check in a circle 4 pixels larger on every
// side, in the inverse-primary colour.
import QtQuick
import Veyra.Widgets

Rectangle {
    implicitWidth: 24
    implicitHeight: 24
    radius: width / 2
    color: Theme.inversePrimary
    Accessible.role: Accessible.Indicator
    Accessible.name: "selected"

    Text {
        anchors.centerIn: parent
        text: Icons.glyph(0xE156)
        font.family: Icons.family
        font.pixelSize: 16
        color: Theme.onSurface
    }
}
