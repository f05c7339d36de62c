// The engine's log level: picked by name; a dismissed picker changes nothing.
import QtQuick
import Veyra.Widgets

ListItem {
    objectName: "logLevelItem"
    title: Texts.logLevel
    subtitle: SettingRows.logLevel
    delegate: OptionsDelegate {
        title: Texts.logLevel
        options: SettingRows.logLevels
        value: SettingRows.logLevel
        onChanged: (level) => SettingRows.chooseLogLevel(level)
    }
}
