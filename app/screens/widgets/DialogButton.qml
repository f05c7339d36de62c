// A dialog's action button: a text button in the primary colour, or a filled one.
import QtQuick
import QtQuick.Templates as T
import Veyra.Widgets

T.Button {
    id: button

    property bool filled: false
    property real radius: 20

    implicitWidth: Math.max(48, label.implicitWidth + leftPadding + rightPadding)
    implicitHeight: 40
    leftPadding: filled ? 24 : 12
    rightPadding: leftPadding
    font: Theme.labelLarge
    Accessible.name: text
    Accessible.role: Accessible.Button

    contentItem: Text {
        id: label
        text: button.text
        font: button.font
        color: button.filled ? Theme.onPrimary : Theme.primary
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: button.radius
        color: button.filled ? Theme.primary : "transparent"
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: button.filled ? Theme.onPrimary : Theme.primary
            opacity: button.down ? 0.12 : button.hovered ? 0.08 : 0
        }
    }
}
