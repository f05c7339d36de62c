// The message centre over the window, at the bottom left: half the window width plus 16 wide,
// 8 from the left and 16 from the bottom, moved by the navigation's offset; the cards stand in
// a column that grows upward (the newest at the bottom), 12 apart, the oldest cut at the top.
// Nothing is drawn while the offset is (0, 0).
import QtQuick
import Veyra.Widgets

Item {
    id: centre

    property MessageCentre centre: MessageCentre

    anchors.fill: parent
    enabled: false

    Item {
        id: area
        objectName: "messageArea"
        x: 8 + centre.centre.offset.x
        y: centre.centre.offset.y
        width: centre.width / 2 + 16
        height: Math.max(0, centre.height - 16)
        clip: true
        visible: centre.centre.cardsShown

        Column {
            id: column
            anchors.bottom: parent.bottom
            width: parent.width
            spacing: 12
            Repeater {
                model: centre.centre.cardsShown ? centre.centre : null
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
