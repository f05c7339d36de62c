import QtQuick
import Veyra.Widgets

GeneralSwitchItem {
    objectName: "tcpConcurrentItem"
    row: 4
    value: rows.tcpConcurrent
    title: Texts.tcpConcurrent
    subtitle: Texts.tcpConcurrentDesc
}
