// The delay tests' address, checked for an http, https or ftp scheme before it is stored.
import QtQuick
import Veyra.Widgets
import Veyra.Settings

ListItem {
    objectName: "testUrlItem"
    readonly property SettingRows rows: SettingRows {}
    title: Texts.testUrl
    subtitle: rows.testUrl
    delegate: InputDelegate {
        title: Texts.testUrl
        value: rows.testUrl
        resetValue: rows.defaultTestUrl
        onChanged: (text) => rows.submitTestUrl(text, Texts.testUrl)
    }
}
