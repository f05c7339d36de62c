// The code field beside the 120-wide code button ("获取验证码" or "N秒后重试"; a spinner while
// the request runs).
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veyra.Widgets

Item {
    id: row
    required property var form
    property bool inputEnabled: true
    signal sendRequested()
    implicitHeight: codeField.implicitHeight

    DialogField {
        id: codeField
        objectName: "codeField"
        width: row.width - 128
        label: "邮箱验证码"
        input.placeholderText: label
        input.enabled: row.inputEnabled
        text: row.form.emailCode
        input.onTextEdited: row.form.emailCode = input.text
    }
    DialogButton {
        id: codeButton
        objectName: "codeButton"
        anchors.right: parent.right
        y: (codeField.input.height - height) / 2
        width: 120
        height: 48
        radius: 8
        filled: true
        text: row.form.codeButtonText
        contentItem.visible: !row.form.sending
        onClicked: row.sendRequested()
        BusyIndicator {
            anchors.centerIn: parent
            width: 24
            height: 24
            visible: row.form.sending
            running: visible
            Material.accent: Theme.onPrimary
        }
    }
}
