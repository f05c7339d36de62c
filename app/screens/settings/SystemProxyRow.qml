// The system proxy switch (NetworkProps.systemProxy); the operating system's proxy follows it.
import QtQuick
import Veyra.Widgets
import Veyra.Settings

ListItem {
    id: row
    objectName: "systemProxyRow"
    title: Texts.systemProxy
    subtitle: Texts.systemProxyDesc
    delegate: SwitchDelegate {
        value: selection.value === true
        onChanged: (on) => selection.write(on)
    }
    SettingRowField { id: selection; field: "network.systemProxy" }
}
