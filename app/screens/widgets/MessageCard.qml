// One notice card: surface container, corner radius 8, inset 16, the text in the medium body
// style, at most 5 lines. It enters over 450 ms (sliding in from one card width to the left,
// fading in over the first fifth, elevation up to 12) and runs that backwards while leaving.
import QtQuick
import Veyra.Widgets

Item {
    id: card

    property string text
    property bool leaving: false
    property real progress: 0

    implicitHeight: label.implicitHeight + 32
    opacity: MessageCentre.opacityAt(progress)
    transform: Translate { x: -card.width * (1 - MessageCentre.slideAt(card.progress)) }

    NumberAnimation on progress { id: enter; from: 0; to: 1; duration: 450; running: true }
    NumberAnimation { id: leave; target: card; property: "progress"; to: 0; duration: 450 * card.progress }
    onLeavingChanged: if (leaving) { enter.stop(); leave.start() }

    DialogShadow { anchors.fill: shape; radius: shape.radius; elevation: 12 * card.progress; strength: 0.18 }
    Rectangle {
        id: shape
        anchors.fill: parent
        radius: 8
        color: Theme.surfaceContainer
    }
    Text {
        id: label
        objectName: "messageCardText"
        x: 16
        y: 16
        width: card.width - 32
        text: card.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        maximumLineCount: 5
        elide: Text.ElideRight
        font: Theme.bodyMedium
        color: Theme.onSurfaceVariant
        Accessible.name: text
        Accessible.role: Accessible.StaticText
    }
}
