// The app's own switches: eight rows in a fixed order, each over one field of the app settings.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets
import Veyra.Settings

Flickable {
    id: page
    objectName: "applicationSettingPage"
    readonly property SettingRows rows: SettingRows {}
    // Page order of the app switches.
    readonly property var rowTexts: [
        ["minimizeOnExit", "minimizeOnExitDesc"], ["autoLaunch", "autoLaunchDesc"],
        ["silentLaunch", "silentLaunchDesc"], ["autoRun", "autoRunDesc"],
        ["logcat", "logcatDesc"], ["autoCloseConnections", "autoCloseConnectionsDesc"],
        ["onlyStatisticsProxy", "onlyStatisticsProxyDesc"], ["autoCheckUpdate", "autoCheckUpdateDesc"]
    ]

    contentHeight: column.implicitHeight
    clip: true
    ScrollBar.vertical: CommonScrollBar {}

    Column {
        id: column
        width: page.width
        Repeater {
            model: page.rowTexts
            ListItem {
                required property var modelData
                required property int index
                objectName: modelData[0] + "Item"
                width: column.width
                title: Texts.revision, Texts.localizedText(modelData[0])
                subtitle: Texts.revision, Texts.localizedText(modelData[1])
                delegate: SwitchDelegate {
                    value: page.rows.appSwitches[index]
                    onChanged: (on) => page.rows.setAppSwitch(index, on)
                }
            }
        }
    }
}
