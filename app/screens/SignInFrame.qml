// The sign-in page's frame: an empty title and three actions (contact support when the account
// offers it, "访问官网", the language button: a tap picks the language, a long press opens the
// logs on a route of their own), above the sign-in form.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets
import Veyra.Screens

Rectangle {
    id: frame
    property bool supportShown: false
    property string siteUrl: ""
    default property alias form: body.data
    color: Theme.surface

    // "选择语言": Default (none stored) and the four languages; a dismissal changes nothing.
    function pickLanguage() {
        return DialogHost.showCommonDialog(languageDialog, {
            title: "选择语言",
            options: ["", "en", "ja", "ru", "zh_CN"],
            value: AppRoot.locale,
            textBuilder: (option) => option === "" ? (Texts.defaultText || "Default")
                                                   : (Texts[option] || option)
        }).then((chosen) => { if (chosen !== undefined && chosen !== null) AppRoot.setLocale(chosen) })
    }

    Component { id: languageDialog; OptionsDialog {} }

    Row {
        id: actions
        objectName: "signInActions"
        anchors.right: parent.right
        anchors.rightMargin: 8
        y: 10
        height: 36
        spacing: 4
        Button {
            objectName: "contactSupport"
            visible: frame.supportShown
            flat: true
            text: Texts.contactSupport || "Support"
            Accessible.role: Accessible.Button
            Accessible.name: text
        }
        Button {
            objectName: "officialSite"
            flat: true
            height: 36
            text: "访问官网"
            Accessible.role: Accessible.Button
            Accessible.name: text
            onClicked: if (frame.siteUrl !== "") Qt.openUrlExternally(frame.siteUrl)
        }
        Item {
            id: language
            objectName: "languageButton"
            width: 36
            height: 36
            Accessible.role: Accessible.Button
            Accessible.name: Texts.language || "Language"
            Accessible.onPressAction: frame.pickLanguage()
            RootIcon { anchors.centerIn: parent; codePoint: 0xE366; color: Theme.onSurface }
            TapHandler {
                onTapped: frame.pickLanguage()
                onLongPressed: AppRoot.routes.pushRoute("logs")
            }
        }
    }
    Item {
        id: body
        anchors.top: actions.bottom
        anchors.topMargin: 10
        width: parent.width
        height: parent.height - y
    }
}
