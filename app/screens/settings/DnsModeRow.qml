// The DNS mode row: shows the stored mode's name (a stored hosts included) and offers only the
// modes the engine reads.
import QtQuick
import Veyra.Widgets
import Veyra.Settings

ListItem {
    objectName: "dnsModeRow"
    title: Texts.dnsMode
    subtitle: String(selection.value)
    delegate: OptionsDelegate {
        title: Texts.dnsMode
        options: NetworkSettingActions.dnsModes
        value: selection.value
        onChanged: (mode) => { if (mode !== undefined) selection.write(mode) }
    }
    SettingRowField { id: selection; field: "dns.enhancedMode" }
}
