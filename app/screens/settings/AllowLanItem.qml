import QtQuick
import Veyra.Widgets

GeneralSwitchItem {
    objectName: "allowLanItem"
    row: 1
    value: rows.allowLan
    title: Texts.allowLan
    subtitle: Texts.allowLanDesc
}
