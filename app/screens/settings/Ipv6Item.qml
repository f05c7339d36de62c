import QtQuick
import Veyra.Widgets

GeneralSwitchItem {
    objectName: "ipv6Item"
    row: 0
    value: rows.ipv6
    title: "IPv6"
    subtitle: Texts.ipv6Desc
}
