// The e-mail field of the register and reset pages: without "@" its end shows the selected
// suffix and an arrow; a tap opens the menu of the suffixes in order.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets

DialogField {
    id: entry
    required property var form
    property bool inputEnabled: true
    objectName: "emailEntry"
    label: "邮箱"
    input.placeholderText: label
    input.enabled: inputEnabled
    input.rightPadding: form.showsSuffixPicker ? picker.width + 8 : 16
    text: form.email
    input.onTextEdited: form.email = input.text

    Item {
        id: picker
        objectName: "suffixPicker"
        parent: entry.input
        visible: entry.form.showsSuffixPicker
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: pickerRow.implicitWidth + 16
        height: 48
        Accessible.name: "邮箱后缀 " + pickerLabel.text
        Accessible.role: Accessible.ComboBox
        Accessible.onPressAction: menu.open()
        Row {
            id: pickerRow
            anchors.centerIn: parent
            Text {
                id: pickerLabel
                anchors.verticalCenter: parent.verticalCenter
                text: entry.form.selectedSuffix !== "" ? entry.form.selectedSuffix : "@"
                font: Theme.bodyMedium
                color: Theme.onSurfaceVariant
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                font.family: Icons.family
                font.pixelSize: 20
                text: String.fromCodePoint(0xE5C5)
                color: Theme.onSurfaceVariant
            }
        }
        TapHandler { onTapped: menu.open() }
        Menu {
            id: menu
            objectName: "suffixMenu"
            y: picker.height
            Repeater {
                model: entry.form.suffixes
                MenuItem {
                    required property string modelData
                    objectName: "suffix_" + modelData
                    height: 40
                    text: modelData
                    Accessible.name: modelData
                    Accessible.role: Accessible.MenuItem
                    onTriggered: entry.form.selectedSuffix = modelData
                }
            }
        }
    }
}
