// The global user agent: Default (stores none) or a preset; a dismissed picker changes nothing.
import QtQuick
import Veyra.Widgets

ListItem {
    objectName: "uaItem"
    title: "UA"
    subtitle: SettingRows.globalUa === "" ? Texts.defaultText : SettingRows.globalUa
    delegate: OptionsDelegate {
        title: "UA"
        options: SettingRows.uaOptions
        value: SettingRows.globalUa
        textBuilder: (ua) => ua === "" ? Texts.defaultText : ua
        onChanged: (ua) => SettingRows.chooseUa(ua)
    }
}
