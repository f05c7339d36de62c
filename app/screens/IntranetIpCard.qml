// The intranet-IP card: the local address, "No network" without one, a progress ring while it
// is read; the three fade through each other.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets
import Veyra.Screens

CommonCard {
    id: card
    objectName: "intranetIpCard"
    implicitHeight: 84
    height: 84
    infoLabel: Texts.intranetIP
    infoIcon: Icons.glyph(0xE1CB)
    pressAction: () => {}
    IntranetIpModel { id: local }
    Item {
        anchors.fill: parent
        FadeThroughBox {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            anchors.bottomMargin: 16
            height: Theme.bodyMedium.pixelSize * 1.43 + 2
            sourceComponent: local.kind === "loading" ? ring
                : local.kind === "none" ? noNetwork : address
        }
    }
    Component {
        id: ring
        BusyIndicator {
            objectName: "intranetRing"
            width: 20
            height: 20
            padding: 2
            running: true
            Accessible.role: Accessible.Indicator
            Accessible.name: Texts.intranetIP
        }
    }
    Component {
        id: noNetwork
        Text {
            objectName: "intranetNone"
            text: Texts.noNetwork
            font: Theme.bodyMedium
            color: Theme.onSurface
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    Component {
        id: address
        TooltipText {
            objectName: "intranetAddress"
            width: card.width - 32
            text: local.address
            font: Theme.bodyMedium
            color: Theme.onSurface
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
