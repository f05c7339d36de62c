import QtQuick
import Veyra.Widgets

GeneralSwitchItem {
    objectName: "unifiedDelayItem"
    row: 2
    value: SettingRows.unifiedDelay
    title: Texts.unifiedDelay
    subtitle: Texts.unifiedDelayDesc
}
