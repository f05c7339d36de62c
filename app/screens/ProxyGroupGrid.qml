// One group's members as a grid of cards of one fixed height, 8 apart, inset 16 (96 at the
// bottom, room for the floating button), in the style's order.
import QtQuick
import Veyra.Widgets

GridView {
    id: grid
    required property ProxiesModel state
    required property string groupName
    objectName: "proxyGroupGrid_" + groupName
    readonly property var testUrl: { state.order; return state.groupTestUrl(groupName) }
    readonly property int columns: Math.max(1, state.columns)

    clip: true
    leftMargin: 16
    rightMargin: 8
    topMargin: 16
    bottomMargin: 96
    cellWidth: Math.floor((width - 24) / columns)
    cellHeight: state.cardHeight + 8
    boundsBehavior: Flickable.StopAtBounds
    model: { state.order; return state.members(groupName) }
    delegate: Item {
        required property var modelData
        width: grid.cellWidth
        height: grid.cellHeight
        ProxyCard {
            width: parent.width - 8
            height: grid.state.cardHeight
            state: grid.state
            groupName: grid.groupName
            proxyName: parent.modelData.name
            proxyType: parent.modelData.type
            testUrl: grid.testUrl
            cardType: grid.state.cardType
        }
    }
}
