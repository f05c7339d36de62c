// The sign-in form inside the sign-in frame: the branding (icon only above 500 px high, name,
// slogan) beside the form card above 800 px wide, else stacked and scaled down to fit. The
// form is disabled while the start-up or a sign-in runs; the links then do nothing.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veyra.Widgets
import Veyra.Account

Item {
    id: page
    objectName: "loginPage"

    readonly property LoginForm form: loginForm
    readonly property bool wide: loginForm.sideBySide(width)
    signal registerRequested()
    signal forgotRequested()

    LoginForm { id: loginForm }
    Component.onCompleted: loginForm.loadSavedLogin()
    Component.onDestruction: loginForm.close()

    Column {
        id: branding
        objectName: "branding"
        spacing: 8
        Image {
            objectName: "productIcon"
            visible: loginForm.showsIcon(page.height)
            source: Icons.defaultIcon
            width: 52
            height: 52
            sourceSize: Qt.size(104, 104)
            Accessible.name: "Quillan"
            Accessible.role: Accessible.Graphic
        }
        Text {
            text: "Quillan"
            font.family: Theme.headlineMedium.family
            font.pixelSize: Theme.headlineMedium.pixelSize
            font.bold: true
            color: Theme.onSurface
            Accessible.name: text
            Accessible.role: Accessible.StaticText
        }
        Text {
            objectName: "slogan"
            text: loginForm.slogan
            width: Math.min(implicitWidth, 345)
            wrapMode: Text.Wrap
            font: Theme.bodyLarge
            color: Theme.onSurface
            opacity: 0.7
            Accessible.name: text
            Accessible.role: Accessible.StaticText
        }
    }

    Rectangle {
        id: card
        objectName: "loginCard"
        width: Math.min(345, page.width - 32)
        height: cardColumn.implicitHeight + 48
        radius: 16
        color: Theme.surfaceContainerLow
        border.color: Theme.outlineVariant
        border.width: 1

        Column {
            id: cardColumn
            x: 24
            y: 24
            width: card.width - 48
            spacing: 16
            Text {
                text: "登录"
                font: Theme.headlineSmall
                color: Theme.onSurface
                Accessible.name: text
                Accessible.role: Accessible.Heading
            }
            Text {
                width: parent.width
                wrapMode: Text.Wrap
                text: "欢迎回来，请登录您的账号"
                font: Theme.bodyMedium
                color: Theme.onSurfaceVariant
                Accessible.name: text
                Accessible.role: Accessible.StaticText
            }
            DialogField {
                id: emailField
                objectName: "emailField"
                width: parent.width
                label: Texts.account || "Account"
                input.placeholderText: label
                input.enabled: !loginForm.busy
                text: loginForm.email
                input.onTextEdited: loginForm.email = input.text
            }
            DialogField {
                id: passwordField
                objectName: "passwordField"
                width: parent.width
                label: Texts.password || "Password"
                input.placeholderText: label
                input.enabled: !loginForm.busy
                input.echoMode: loginForm.passwordHidden ? TextInput.Password : TextInput.Normal
                input.passwordCharacter: "•"
                input.rightPadding: 48
                text: loginForm.password
                input.onTextEdited: loginForm.password = input.text
                input.onAccepted: loginForm.submitLogin()
                Item {
                    objectName: "eyeButton"
                    parent: passwordField.input
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    width: 48
                    height: 48
                    Accessible.name: loginForm.passwordHidden ? "显示密码" : "隐藏密码"
                    Accessible.role: Accessible.Button
                    Accessible.onPressAction: loginForm.passwordHidden = !loginForm.passwordHidden
                    Text {
                        anchors.centerIn: parent
                        font.family: Icons.family
                        font.pixelSize: 22
                        text: String.fromCodePoint(loginForm.passwordHidden ? 0xE8F4 : 0xE8F5)
                        color: Theme.onSurfaceVariant
                    }
                    TapHandler { onTapped: loginForm.passwordHidden = !loginForm.passwordHidden }
                }
            }
            DialogButton {
                id: loginButton
                objectName: "loginButton"
                width: parent.width
                height: 48
                filled: true
                text: Texts.login || "Login"
                onClicked: loginForm.submitLogin()
                BusyIndicator {
                    objectName: "loginSpinner"
                    anchors.centerIn: parent
                    width: 24
                    height: 24
                    visible: loginForm.busy
                    running: visible
                    palette.dark: "white"
                    Material.accent: "white"
                }
                contentItem.visible: !loginForm.busy
            }
            Item {
                width: parent.width
                height: 40
                DialogButton {
                    objectName: "registerLink"
                    anchors.left: parent.left
                    text: "注册账号"
                    onClicked: if (!loginForm.busy) page.registerRequested()
                }
                DialogButton {
                    objectName: "forgotLink"
                    anchors.right: parent.right
                    text: "忘记密码?"
                    onClicked: if (!loginForm.busy) page.forgotRequested()
                }
            }
        }
    }

    // Above 800 px: one row, branding left-aligned; else a centred column scaled to fit.
    readonly property real contentWidth: wide ? branding.implicitWidth + 40 + card.width
                                              : Math.max(branding.implicitWidth, card.width)
    readonly property real contentHeight: wide ? Math.max(branding.implicitHeight, card.height)
                                               : branding.implicitHeight + 32 + card.height
    readonly property real fit: wide ? 1 : Math.min(1, (height - 16) / contentHeight)

    Item {
        id: content
        width: page.contentWidth
        height: page.contentHeight
        anchors.centerIn: parent
        scale: page.fit
        Component.onCompleted: { branding.parent = content; card.parent = content }
        states: [
            State {
                when: page.wide
                PropertyChanges { target: branding; x: 0; y: (content.height - branding.implicitHeight) / 2 }
                PropertyChanges { target: card; x: branding.implicitWidth + 40; y: (content.height - card.height) / 2 }
            },
            State {
                when: !page.wide
                PropertyChanges { target: branding; x: (content.width - branding.implicitWidth) / 2; y: 0 }
                PropertyChanges { target: card; x: (content.width - card.width) / 2; y: branding.implicitHeight + 32 }
            }
        ]
    }
}
