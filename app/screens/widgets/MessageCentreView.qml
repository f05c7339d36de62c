// The message centre over the window, at the bottom left: half the window width plus 16 wide,
// 8 from the left and 16 from the bottom, moved by the navigation's offset; the cards stand in
// a column that grows upward (the newest at the bottom), 12 apart, the oldest cut at the top.
// Nothing is drawn while the offset is (0, 0).
import QtQuick
import Veyra.Widgets

Item {
    id: view

    property MessageCentre centre: MessageCentre

    anchors.fill: parent
    enabled: false

    Item {
        id: area
        objectName: "messageArea"
        x: 8 + view.centre.offset.x
        y: view.centre.offset.y
        width: view.width / 2 + 16
        height: Math.max(0, view.height - 16)
        clip: true
        visible: view.centre.cardsShown

        Column {
            id: column
            anchors.bottom: parent.bottom
            width: parent.width
            spacing: 12
            Repeater {
                model: view.centre.cardsShown ? view.centre : null
                MessageCard {
                    required property var model
                    objectName: "messageCard"
                    width: column.width
                    text: model.text
                    leaving: model.leaving
                }
            }
        }
    }
}
