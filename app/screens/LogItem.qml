// One log line: the payload (selectable, empty when none), the time in the primary colour and a
// chip with the level's name that hands the name to `levelAction`. Vertically centred in the height
// it is given.
import QtQuick
import Veyra.Widgets

Item {
    id: item
    property string payload
    property string time
    property string level
    property var levelAction: null

    implicitHeight: column.implicitHeight + 20
    Accessible.role: Accessible.ListItem
    Accessible.name: level + " " + time + " " + payload

    Column {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 0

        TextEdit {
            objectName: "logPayload"
            width: parent.width
            text: item.payload
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
            font: Theme.bodyLarge
            color: Theme.onSurface
            selectionColor: Theme.primaryContainer
            selectedTextColor: Theme.onPrimaryContainer
            Accessible.role: Accessible.EditableText
            Accessible.name: item.payload
        }
        Text {
            objectName: "logTime"
            width: parent.width
            text: item.time
            font: Theme.bodySmall
            color: Theme.primary
            elide: Text.ElideRight
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Item { width: 1; height: 8 }
        CommonChip {
            objectName: "logLevelChip"
            label: item.level
            type: CommonChip.Action
            pressAction: () => { if (typeof item.levelAction === "function") item.levelAction(item.level) }
        }
    }
}
