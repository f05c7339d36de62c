// The route mode, shown by its "routeMode_" text.
import QtQuick
import Veyra.Widgets
import Veyra.Settings

ListItem {
    objectName: "routeModeRow"
    function modeText(mode) { return Texts.revision, Texts.localizedText("routeMode_" + mode) }
    title: Texts.routeMode
    subtitle: modeText(selection.value)
    delegate: OptionsDelegate {
        title: Texts.routeMode
        options: NetworkSettingActions.routeModes
        value: selection.value
        textBuilder: (mode) => Texts.localizedText("routeMode_" + mode)
        onChanged: (mode) => { if (mode !== undefined) selection.write(mode) }
    }
    SettingRowField { id: selection; field: "network.routeMode" }
}
