// The TCP keep-alive interval in seconds, checked (a whole number, at least 1) before it is stored.
import QtQuick
import Veyra.Widgets
import Veyra.Settings

ListItem {
    objectName: "keepAliveItem"
    readonly property SettingRows rows: SettingRows {}
    title: Texts.keepAliveIntervalDesc
    subtitle: rows.keepAliveInterval + " " + Texts.seconds
    delegate: InputDelegate {
        title: Texts.keepAliveIntervalDesc
        value: String(rows.keepAliveInterval)
        suffixText: Texts.seconds
        resetValue: "30"
        onChanged: (text) => rows.submitKeepAliveInterval(text, Texts.keepAliveIntervalDesc)
    }
}
