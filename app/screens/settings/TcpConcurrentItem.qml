import QtQuick
import Veyra.Widgets
import Veyra.Settings

GeneralSwitchItem {
    objectName: "tcpConcurrentItem"
    row: 4
    value: rows.tcpConcurrent
    title: Texts.tcpConcurrent
    subtitle: Texts.tcpConcurrentDesc
}
