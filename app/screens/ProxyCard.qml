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

    readonly property int revision: proxies.revision
    readonly property real bodyLine: AppRoot.textHeight("bodyMedium") || 20
    readonly property real smallLine: AppRoot.textHeight("bodySmall") || 16

    objectName: "proxyCard_" + proxyName
    animated: true
    selected: { revision; return proxies.isSelected(groupName, proxyName) }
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
                visible: card.cardType !== "expand"
                width: parent.width
                height: card.smallLine
                Text {
                    width: parent.width - delay.width - 4
                    text: card.proxyType
                    font: Theme.bodySmall
                    color: Theme.onSurfaceVariant
                    opacity: 0.8
                    elide: Text.ElideRight
                    anchors.verticalCenter: parent.verticalCenter
                }
                Item { width: 4; height: 1 }
                DelayLabel {
                    id: delay
                    look: { card.revision; return card.proxies.delayLook(card.proxyName, card.testUrl) }
                    testAction: () => card.proxies.testCard(card.proxyName, card.testUrl)
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            Column {
                visible: card.cardType === "expand"
                width: parent.width
                spacing: 6
                Text {
                    width: parent.width
                    height: card.smallLine
                    text: { card.revision; return card.proxies.description(card.proxyName, card.proxyType) }
                    font: Theme.bodySmall
                    color: Theme.onSurfaceVariant
                    elide: Text.ElideRight
                }
                DelayLabel {
                    look: { card.revision; return card.proxies.delayLook(card.proxyName, card.testUrl) }
                    testAction: () => card.proxies.testCard(card.proxyName, card.testUrl)
                }
            }
        }
        Rectangle {
            objectName: "pinBadge"
            visible: { card.revision; return card.proxies.isPinned(card.groupName, card.proxyName) }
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
