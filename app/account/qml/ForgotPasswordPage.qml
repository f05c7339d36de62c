// The reset page: the e-mail with its suffix picker, the new password with its eye button, the
// code row, "重置密码" (always usable) and "返回登录".
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veyra.Widgets
import Veyra.Account

Flickable {
    id: page
    objectName: "forgotPasswordPage"
    readonly property ResetForm form: resetForm
    signal closeRequested()
    contentHeight: column.implicitHeight + 60 + 24
    clip: true

    ResetForm {
        id: resetForm
        onCloseRequested: page.closeRequested()
    }
    Component.onDestruction: resetForm.close()

    Column {
        id: column
        y: 60
        width: page.width
        spacing: 8
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "找回密码"
            font.family: Theme.headlineSmall.family
            font.pixelSize: Theme.headlineSmall.pixelSize
            font.bold: true
            color: Theme.onSurface
            Accessible.name: text
            Accessible.role: Accessible.Heading
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "重置您的账户密码"
            font: Theme.bodyMedium
            color: Theme.onSurfaceVariant
            Accessible.name: text
            Accessible.role: Accessible.StaticText
        }
        Item { width: 1; height: 16 }
        Rectangle {
            id: card
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(320, page.width - 32)
            height: fields.implicitHeight + 48
            radius: 16
            color: Theme.surfaceContainerLow
            border.color: Theme.outlineVariant
            border.width: 1
            Column {
                id: fields
                x: 24
                y: 24
                width: card.width - 48
                spacing: 12
                EmailEntry {
                    width: parent.width
                    form: resetForm
                }
                DialogField {
                    id: resetPassword
                    objectName: "passwordField"
                    width: parent.width
                    label: "新密码"
                    input.placeholderText: label
                    input.echoMode: resetForm.passwordHidden ? TextInput.Password : TextInput.Normal
                    input.rightPadding: 48
                    input.passwordCharacter: "•"
                    text: resetForm.password
                    input.onTextEdited: resetForm.password = input.text
                    Item {
                        objectName: "eyeButton"
                        parent: resetPassword.input
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        width: 48
                        height: 48
                        Accessible.name: resetForm.passwordHidden ? "显示密码" : "隐藏密码"
                        Accessible.role: Accessible.Button
                        Accessible.onPressAction: resetForm.passwordHidden = !resetForm.passwordHidden
                        Text {
                            anchors.centerIn: parent
                            font.family: Icons.family
                            font.pixelSize: 22
                            text: String.fromCodePoint(resetForm.passwordHidden ? 0xE8F4 : 0xE8F5)
                            color: Theme.onSurfaceVariant
                        }
                        TapHandler { onTapped: resetForm.passwordHidden = !resetForm.passwordHidden }
                    }
                }
                CodeSenderRow {
                    objectName: "codeRow"
                    width: parent.width
                    form: resetForm
                    onSendRequested: resetForm.sendResetCode()
                }
                DialogButton {
                    objectName: "resetButton"
                    width: parent.width
                    height: 48
                    filled: true
                    text: "重置密码"
                    onClicked: resetForm.submitPasswordReset()
                }
                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: "记起密码了?"
                        font: Theme.bodyMedium
                        color: Theme.onSurfaceVariant
                        Accessible.name: text
                        Accessible.role: Accessible.StaticText
                    }
                    DialogButton {
                        objectName: "backToLogin"
                        text: "返回登录"
                        onClicked: page.closeRequested()
                    }
                }
            }
        }
    }
}
