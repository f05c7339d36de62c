import QtQuick
import Veyra.Widgets
import Veyra.Settings

GeneralSwitchItem {
    objectName: "allowLanItem"
    row: 1
    value: rows.allowLan
    title: Texts.allowLan
    subtitle: Texts.allowLanDesc
}
