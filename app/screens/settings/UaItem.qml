// The global user agent: Default (stores none) or a preset; a dismissed picker changes nothing.
import QtQuick
import Veyra.Widgets
import Veyra.Settings

ListItem {
    objectName: "uaItem"
    readonly property SettingRows rows: SettingRows {}
    title: "UA"
    subtitle: rows.globalUa === "" ? Texts.defaultText : rows.globalUa
    delegate: OptionsDelegate {
        title: "UA"
        options: rows.uaOptions
        value: rows.globalUa
        textBuilder: (ua) => ua === "" ? Texts.defaultText : ua
        onChanged: (ua) => rows.chooseUa(ua)
    }
}
