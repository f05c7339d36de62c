import QtQuick
import Veyra.Widgets

GeneralSwitchItem {
    objectName: "allowLanItem"
    row: 1
    value: SettingRows.allowLan
    title: Texts.allowLan
    subtitle: Texts.allowLanDesc
}
