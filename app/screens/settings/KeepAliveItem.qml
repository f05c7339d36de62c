// The TCP keep-alive interval in seconds, checked (a whole number, at least 1) before it is stored.
import QtQuick
import Veyra.Widgets

ListItem {
    objectName: "keepAliveItem"
    title: Texts.keepAliveIntervalDesc
    subtitle: SettingRows.keepAliveInterval + " " + Texts.seconds
    delegate: InputDelegate {
        title: Texts.keepAliveIntervalDesc
        value: String(SettingRows.keepAliveInterval)
        suffixText: Texts.seconds
        resetValue: "30"
        onChanged: (text) => SettingRows.submitKeepAliveInterval(text, Texts.keepAliveIntervalDesc)
    }
}
