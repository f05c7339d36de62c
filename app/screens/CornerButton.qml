// The grid tiles' filled round icon button: 24 x 24 (a 20-pixel icon, 2 pixels inside), its top
// edge 8 pixels above the tile's and its right edge 8 pixels right of the tile's.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets

AbstractButton {
    id: button
    property string glyph
    property string accessibleName
    x: parent ? parent.width - width + 8 : 0
    y: -8
    z: 2
    width: 24
    height: 24
    padding: 2
    Accessible.name: accessibleName
    Accessible.role: Accessible.Button
    background: Rectangle {
        radius: width / 2
        color: button.pressed ? Qt.darker(Theme.primary, 1.1) : Theme.primary
    }
    contentItem: Text {
        text: button.glyph
        font.family: Icons.family
        font.pixelSize: 20
        color: Theme.onPrimary
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
