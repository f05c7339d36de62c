// The TUN switch (the patch's Tun.enable).
import QtQuick
import Veyra.Widgets
import Veyra.Settings

ListItem {
    objectName: "tunRow"
    title: Texts.tun
    subtitle: Texts.tunDesc
    delegate: SwitchDelegate {
        value: selection.value === true
        onChanged: (on) => selection.write(on)
    }
    SettingRowField { id: selection; field: "tun.enable" }
}
