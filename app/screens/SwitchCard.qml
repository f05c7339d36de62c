// A card of height 84 with "Options" and a switch over one settings field; a press opens a
// sheet titled `sheetTitle` with `sheetBody`.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets
import Veyra.Settings

CommonCard {
    id: card
    property alias field: selection.field
    property string sheetTitle
    property Component sheetBody
    property var sheet: null
    implicitHeight: 84
    height: 84
    pressAction: () => { card.sheet = Sheets.showSheet(card, card.sheetTitle, card.sheetBody, 360) }
    SettingRowField { id: selection }
    Item {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        Text {
            anchors.left: parent.left
            anchors.right: toggle.left
            anchors.verticalCenter: toggle.verticalCenter
            text: Texts.options
            font: Theme.bodyMedium
            color: Theme.onSurfaceVariant
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Switch {
            id: toggle
            objectName: "cardSwitch"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.verticalCenterOffset: -4
            checked: selection.value === true
            onToggled: selection.write(checked)
            Accessible.role: Accessible.CheckBox
            Accessible.name: card.infoLabel
        }
    }
}
