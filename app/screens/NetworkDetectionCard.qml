// The network-detection card: the public address as the lookup services see it, with the
// country's flag; a progress ring while it is looked up, "timeout" when every service failed.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets
import Veyra.Screens

CommonCard {
    id: card
    objectName: "networkDetectionCard"
    implicitHeight: 84
    height: 84
    pressAction: () => {}
    Accessible.name: Texts.networkDetection
    NetworkDetectionController { id: detection }
    Item {
        anchors.fill: parent
        Item {
            id: header
            x: 16
            y: 16
            width: parent.width - 32
            height: Theme.titleMedium.pixelSize * 1.5
            Text {
                id: networkIcon
                objectName: "detectionIcon"
                visible: !detection.hasInfo
                anchors.verticalCenter: parent.verticalCenter
                font.family: Icons.family
                font.pixelSize: 24
                text: Icons.glyph(0xE424)
                color: Theme.onSurfaceVariant
            }
            EmojiText {
                id: flagText
                objectName: "detectionFlag"
                visible: detection.hasInfo
                anchors.verticalCenter: parent.verticalCenter
                text: detection.flag
                font: Theme.titleMedium
                color: Theme.onSurface
                opacity: 0.8
                maxLines: 1
            }
            Text {
                id: title
                anchors.left: detection.hasInfo ? flagText.right : networkIcon.right
                anchors.leftMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                width: Math.max(0, Math.min(implicitWidth, header.width - x - 2 - info.width))
                text: Texts.networkDetection
                font: Theme.titleSmall
                color: Theme.onSurface
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            FrameIconButton {
                id: info
                objectName: "detectionInfo"
                anchors.left: title.right
                anchors.leftMargin: 2
                anchors.verticalCenter: parent.verticalCenter
                size: 24
                iconSize: 16
                glyph: Icons.glyph(0xE33D)
                accessibleName: Texts.tip
                onClicked: DialogHost.showMessage(Texts.tip, Texts.detectionTip, false)
            }
        }
        FadeThroughBox {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            anchors.bottomMargin: 16
            height: Theme.bodyMedium.pixelSize * 1.43 + 2
            sourceComponent: detection.hasInfo ? address
                : detection.isTesting ? ring : timeout
        }
    }
    Component {
        id: address
        Text {
            objectName: "detectionIp"
            width: card.width - 32
            text: detection.ip
            font.family: Theme.bodyMedium.family
            font.pixelSize: Theme.bodyMedium.pixelSize + 1
            color: Theme.onSurface
            opacity: 0.8
            elide: Text.ElideRight
            maximumLineCount: 1
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    Component {
        id: ring
        BusyIndicator {
            objectName: "detectionRing"
            width: 20
            height: 20
            padding: 2
            running: true
            Accessible.role: Accessible.Indicator
            Accessible.name: Texts.networkDetection
        }
    }
    Component {
        id: timeout
        Text {
            objectName: "detectionTimeout"
            text: "timeout"
            font.family: Theme.bodyMedium.family
            font.pixelSize: Theme.bodyMedium.pixelSize + 1
            color: "#F44336"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
