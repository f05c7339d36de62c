// A switch row over one bool field (SettingRowField names).
import QtQuick
import Veyra.Widgets
import Veyra.Settings

ListItem {
    property alias field: selection.field
    delegate: SwitchDelegate {
        value: selection.value === true
        onChanged: (on) => selection.write(on)
    }
    SettingRowField { id: selection }
}
