// The delay tests' address, checked for an http, https or ftp scheme before it is stored.
import QtQuick
import Veyra.Widgets

ListItem {
    objectName: "testUrlItem"
    title: Texts.testUrl
    subtitle: SettingRows.testUrl
    delegate: InputDelegate {
        title: Texts.testUrl
        value: SettingRows.testUrl
        resetValue: SettingRows.defaultTestUrl
        onChanged: (text) => SettingRows.submitTestUrl(text, Texts.testUrl)
    }
}
