// The mixed port, checked (1024 to 49151) before it is stored.
import QtQuick
import Veyra.Widgets
import Veyra.Settings

ListItem {
    objectName: "proxyPortItem"
    readonly property SettingRows rows: SettingRows {}
    title: Texts.proxyPort
    subtitle: String(rows.mixedPort)
    delegate: InputDelegate {
        title: Texts.proxyPort
        value: String(rows.mixedPort)
        resetValue: "7890"
        onChanged: (text) => rows.submitProxyPort(text, Texts.proxyPort)
    }
}
