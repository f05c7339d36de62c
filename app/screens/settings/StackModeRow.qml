// The TUN stack (gvisor, system, mixed), shown and offered by name.
import QtQuick
import Veyra.Widgets
import Veyra.Settings

ListItem {
    objectName: "stackModeRow"
    title: Texts.stackMode
    subtitle: String(selection.value)
    delegate: OptionsDelegate {
        title: Texts.stackMode
        options: NetworkSettingActions.stackModes
        value: selection.value
        onChanged: (mode) => { if (mode !== undefined) selection.write(mode) }
    }
    SettingRowField { id: selection; field: "tun.stack" }
}
