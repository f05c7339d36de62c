import QtQuick
import Veyra.Widgets
import Veyra.Settings

GeneralSwitchItem {
    objectName: "ipv6Item"
    row: 0
    value: rows.ipv6
    title: "IPv6"
    subtitle: Texts.ipv6Desc
}
