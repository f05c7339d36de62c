// A round icon button of the frame's bars (48 x 48 unless sized), drawn with the icon font.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets

AbstractButton {
    id: button
    property string glyph
    property color iconColor: Theme.onSurfaceVariant
    property int size: 48
    property int iconSize: 24
    property string accessibleName

    implicitWidth: size
    implicitHeight: size
    hoverEnabled: true
    Accessible.name: accessibleName
    Accessible.role: Accessible.Button

    background: Rectangle {
        radius: width / 2
        color: button.iconColor
        opacity: button.pressed ? 0.12 : button.hovered ? 0.08 : 0
    }
    contentItem: Text {
        text: button.glyph
        font.family: Icons.family
        font.pixelSize: button.iconSize
        color: button.iconColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
