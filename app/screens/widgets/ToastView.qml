// The toast bar at the bottom edge of the window: primary colour, top corners rounded 8,
// elevation 4, a white information icon (20 px), 12 px, the text in white at 14 px. It follows
// the ToastState: it slides in while shown and away when told to hide.
import QtQuick
import QtQuick.Layouts
import Veyra.Widgets

Item {
    id: toast

    property ToastState state: ToastState

    anchors.left: parent ? parent.left : undefined
    anchors.right: parent ? parent.right : undefined
    anchors.bottom: parent ? parent.bottom : undefined
    height: bar.height
    clip: true
    enabled: false

    Item {
        id: bar
        objectName: "toastBar"
        width: parent.width
        height: content.implicitHeight + 20
        y: toast.state.shown ? 0 : height
        visible: y < height
        Behavior on y { NumberAnimation { duration: 250; easing.type: Easing.OutCubic } }

        DialogShadow { anchors.fill: barShape; radius: 8; elevation: 4; strength: 0.2; offsetY: -1 }
        Rectangle {
            id: barShape
            anchors.fill: parent
            color: Theme.primary
            radius: 8
            // Only the two top corners are rounded.
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: parent.radius; color: parent.color }
        }
        RowLayout {
            id: content
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            anchors.topMargin: 10
            anchors.bottomMargin: 10
            spacing: 12
            Text {
                text: Icons.glyph(0xE33D)
                font.family: Icons.family
                font.pixelSize: 20
                color: "white"
                Accessible.ignored: true
            }
            Text {
                objectName: "toastText"
                Layout.fillWidth: true
                text: toast.state.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.family: Theme.bodyMedium.family
                font.pixelSize: 14
                color: "white"
                Accessible.name: text
                Accessible.role: Accessible.AlertMessage
            }
        }
    }
}
