// The mixed port, checked (1024 to 49151) before it is stored.
import QtQuick
import Veyra.Widgets

ListItem {
    objectName: "proxyPortItem"
    title: Texts.proxyPort
    subtitle: String(SettingRows.mixedPort)
    delegate: InputDelegate {
        title: Texts.proxyPort
        value: String(SettingRows.mixedPort)
        resetValue: "7890"
        onChanged: (text) => SettingRows.submitProxyPort(text, Texts.proxyPort)
    }
}
