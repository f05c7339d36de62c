// The system-proxy card: its switch writes NetworkProps.systemProxy; a press opens the sheet
// with the system-proxy and bypass-domain rows.
import QtQuick
import Veyra.Widgets
import Veyra.Screens
import Veyra.Settings

SwitchCard {
    objectName: "systemProxyCard"
    infoLabel: Texts.systemProxy
    infoIcon: Icons.glyph(0xE5A1)
    field: "network.systemProxy"
    sheetTitle: Texts.systemProxy
    sheetBody: Component {
        Column {
            objectName: "systemProxySheet"
            width: 360
            SystemProxyRow { width: parent.width }
            Rectangle { width: parent.width; height: 1; color: Theme.outlineVariant }
            BypassDomainRow { width: parent.width }
        }
    }
}
