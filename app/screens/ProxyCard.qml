// One group member: its name, its type (or for expand cards its description) and its delay;
// selected while the group uses it; a badge on the user's pinned choice of auto-select groups.
import QtQuick
import Veyra.Widgets
import Veyra.Screens

CommonCard {
    id: card
    required property ProxiesModel proxies
    required property string groupName
    required property string proxyName
    required property string proxyType
    property var testUrl
    property string cardType: "shrink"
    readonly property string key: groupName + "." + proxyName

    readonly property int choices: proxies.choices
    readonly property int delays: proxies.delays
    readonly property real bodyLine: AppRoot.textHeight("bodyMedium") || 20
    readonly property real smallLine: AppRoot.textHeight("bodySmall") || 16

    objectName: "proxyCard_" + proxyName
    animated: true
    selected: { choices; return proxies.isSelected(groupName, proxyName) }
    pressAction: () => card.proxies.tapCard(card.groupName, card.proxyName)
    Accessible.name: proxyName
    Accessible.role: Accessible.Button

    Item {
        anchors.fill: parent
        implicitHeight: content.implicitHeight
        Column {
            id: content
            x: 12
            width: parent.width - 24
            y: 8
            spacing: 8
            Text {
                width: parent.width
                height: card.cardType === "min" ? card.bodyLine : 2 * card.bodyLine
                text: card.proxyName
                font: Theme.bodyMedium
                color: Theme.onSurface
                wrapMode: Text.Wrap
                maximumLineCount: card.cardType === "min" ? 1 : 2
                elide: Text.ElideRight
            }
            Row {
                width: parent.width
                height: card.smallLine
                spacing: 4
                Text {
                    width: parent.width - (card.cardType === "expand" ? 0 : delayRow.width + 4)
                    text: card.cardType === "expand"
                          ? (card.choices, card.proxies.description(card.proxyName, card.proxyType))
                          : card.proxyType
                    font: Theme.bodySmall
                    color: Theme.onSurfaceVariant
                    opacity: card.cardType === "expand" ? 1 : 0.8
                    elide: Text.ElideRight
                    anchors.verticalCenter: parent.verticalCenter
                }
                Item {
                    id: delayRow
                    visible: card.cardType !== "expand"
                    width: visible ? delay.implicitWidth : 0
                    height: parent.height
                }
            }
            Item {
                id: expandRow
                visible: card.cardType === "expand"
                width: parent.width
                height: visible ? delay.implicitHeight : 0
            }
        }
        DelayLabel {
            id: delay
            // In the type row at its end, or (expand) on its own line 6 below the description.
            parent: card.cardType === "expand" ? expandRow : delayRow
            anchors.verticalCenter: parent.verticalCenter
            anchors.right: card.cardType === "expand" ? undefined : parent.right
            look: { card.delays; return card.proxies.delayLook(card.proxyName, card.testUrl) }
            testAction: () => card.proxies.testCard(card.proxyName, card.testUrl)
        }
        Rectangle {
            objectName: "pinBadge"
            visible: { card.choices; return card.proxies.isPinned(card.groupName, card.proxyName) }
            width: 8
            height: 8
            radius: 4
            color: Theme.secondaryContainer
            border.color: Theme.onSecondaryContainer
            border.width: 1
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 8
        }
    }
}
