// A switch row of the general page: shows and writes the general switch `row` (page order:
// IPv6, allow LAN, unified delay, find process, TCP concurrent, geo low memory, controller).
import QtQuick
import Veyra.Widgets
import Veyra.Settings

ListItem {
    id: item
    readonly property SettingRows rows: SettingRows {}
    property int row
    property bool value
    delegate: SwitchDelegate {
        value: item.value
        onChanged: (on) => rows.setGeneralSwitch(item.row, on)
    }
}
