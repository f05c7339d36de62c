// The engine's log level: picked by name; a dismissed picker changes nothing.
import QtQuick
import Veyra.Widgets
import Veyra.Settings

ListItem {
    objectName: "logLevelItem"
    readonly property SettingRows rows: SettingRows {}
    title: Texts.logLevel
    subtitle: rows.logLevel
    delegate: OptionsDelegate {
        title: Texts.logLevel
        options: rows.logLevels
        value: rows.logLevel
        onChanged: (level) => rows.chooseLogLevel(level)
    }
}
