import QtQuick
import Veyra.Widgets

GeneralSwitchItem {
    objectName: "findProcessItem"
    row: 3
    value: SettingRows.findProcess
    title: Texts.findProcessMode
    subtitle: Texts.findProcessModeDesc
}
