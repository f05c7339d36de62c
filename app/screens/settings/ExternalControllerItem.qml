// The engine's controller port: while open the row shows its address and a button that copies
// the controller's secret (never shown).
import QtQuick
import QtQuick.Templates as T
import Veyra.Widgets
import Veyra.Settings

GeneralSwitchItem {
    id: item
    objectName: "externalControllerItem"
    row: 6
    value: rows.externalController
    title: Texts.externalController
    subtitle: rows.externalController ? openSubtitle : Texts.externalControllerDesc

    Component {
        id: openSubtitle
        Column {
            Text {
                width: parent.width
                text: Texts.externalControllerDesc
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Theme.bodyMedium
                color: Theme.onSurfaceVariant
            }
            Row {
                spacing: 4
                Text {
                    objectName: "controllerAddress"
                    anchors.verticalCenter: parent.verticalCenter
                    text: rows.controllerAddress
                    textFormat: Text.PlainText
                    font: Theme.bodyMedium
                    color: Theme.onSurface
                }
                T.ToolButton {
                    id: copy
                    objectName: "copySecret"
                    implicitWidth: 32
                    implicitHeight: 32
                    Accessible.name: Texts.copy
                    Accessible.role: Accessible.Button
                    onClicked: rows.copyControllerSecret()
                    contentItem: Text {
                        text: Icons.glyph(0xE14D)
                        font.family: Icons.family
                        font.pixelSize: 18
                        color: Theme.primary
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Rectangle {
                        radius: 16
                        color: Theme.onSurface
                        opacity: copy.down ? 0.12 : copy.hovered ? 0.08 : 0
                    }
                }
            }
        }
    }
}
