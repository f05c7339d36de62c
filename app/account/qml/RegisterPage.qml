// The register page: the e-mail with its suffix picker, password, optional invite, the code row when the
// panel asks for e-mail verification, "注册" and "返回登录".
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veyra.Widgets
import Veyra.Account

Flickable {
    id: page
    objectName: "registerPage"
    readonly property RegisterForm form: registerForm
    signal closeRequested()
    contentHeight: column.implicitHeight + 60 + 24
    clip: true

    RegisterForm {
        id: registerForm
        onCloseRequested: page.closeRequested()
    }
    Component.onDestruction: registerForm.close()

    Column {
        id: column
        y: 60
        width: page.width
        spacing: 8
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "创建账号"
            font.family: Theme.headlineSmall.family
            font.pixelSize: Theme.headlineSmall.pixelSize
            font.bold: true
            color: Theme.onSurface
            Accessible.name: text
            Accessible.role: Accessible.Heading
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "加入我们 开始您的网络管理之旅"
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
                    form: registerForm
                    inputEnabled: !registerForm.busy
                }
                DialogField {
                    objectName: "passwordField"
                    width: parent.width
                    label: "密码"
                    input.placeholderText: label
                    input.enabled: !registerForm.busy
                    input.echoMode: TextInput.Password
                    input.passwordCharacter: "•"
                    text: registerForm.password
                    input.onTextEdited: registerForm.password = input.text
                }
                DialogField {
                    objectName: "inviteField"
                    width: parent.width
                    label: "邀请码 (可选)"
                    input.placeholderText: label
                    input.enabled: !registerForm.busy
                    text: registerForm.inviteCode
                    input.onTextEdited: registerForm.inviteCode = input.text
                }
                CodeSenderRow {
                    objectName: "codeRow"
                    visible: registerForm.verificationRequired
                    width: parent.width
                    form: registerForm
                    inputEnabled: !registerForm.busy
                    onSendRequested: registerForm.sendRegisterCode()
                }
                Item { width: 1; height: registerForm.verificationRequired ? 12 : 0 }
                DialogButton {
                    objectName: "registerButton"
                    width: parent.width
                    height: 48
                    filled: true
                    text: "注册"
                    contentItem.visible: !registerForm.busy
                    onClicked: registerForm.submitRegister()
                    BusyIndicator {
                        anchors.centerIn: parent
                        width: 24
                        height: 24
                        visible: registerForm.busy
                        running: visible
                        Material.accent: "white"
                    }
                }
                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: "已有账号?"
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
