import QtQuick
import Veyra.Widgets
import Veyra.Settings

GeneralSwitchItem {
    objectName: "findProcessItem"
    row: 3
    value: rows.findProcess
    title: Texts.findProcessMode
    subtitle: Texts.findProcessModeDesc
}
