// One group's members as a grid of cards of one fixed height, 8 apart, inset 16 (96 at the
// bottom, room for the floating button), in the style's order.
import QtQuick
import Veyra.Widgets
import Veyra.Screens

GridView {
    id: grid
    required property ProxiesModel proxies
    required property string groupName
    objectName: "proxyGroupGrid_" + groupName
    readonly property var testUrl: { proxies.order; return proxies.groupTestUrl(groupName) }
    readonly property int columns: Math.max(1, proxies.columns)

    clip: true
    leftMargin: 16
    rightMargin: 8
    topMargin: 16
    bottomMargin: 96
    cellWidth: Math.floor((width - 24) / columns)
    cellHeight: proxies.cardHeight + 8
    boundsBehavior: Flickable.StopAtBounds
    // The members in order, replaced only when the list differs, so a group refresh that keeps
    // them keeps the cards and the scroll position.
    property var shown: []
    function refresh() {
        const next = proxies.members(groupName)
        if (JSON.stringify(next) !== JSON.stringify(shown))
            shown = next
    }
    Connections {
        target: grid.proxies
        function onOrderChanged() { grid.refresh() }
    }
    onGroupNameChanged: refresh()
    Component.onCompleted: refresh()
    model: shown
    delegate: Item {
        required property var modelData
        width: grid.cellWidth
        height: grid.cellHeight
        ProxyCard {
            width: parent.width - 8
            height: grid.proxies.cardHeight
            proxies: grid.proxies
            groupName: grid.groupName
            proxyName: parent.modelData.name
            proxyType: parent.modelData.type
            testUrl: grid.testUrl
            cardType: grid.proxies.cardType
        }
    }
}
