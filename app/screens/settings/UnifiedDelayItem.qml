import QtQuick
import Veyra.Widgets
import Veyra.Settings

GeneralSwitchItem {
    objectName: "unifiedDelayItem"
    row: 2
    value: rows.unifiedDelay
    title: Texts.unifiedDelay
    subtitle: Texts.unifiedDelayDesc
}
