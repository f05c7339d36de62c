import QtQuick
import Veyra.Widgets

GeneralSwitchItem {
    objectName: "findProcessItem"
    row: 3
    value: rows.findProcess
    title: Texts.findProcessMode
    subtitle: Texts.findProcessModeDesc
}
