// The TUN card: its switch writes the patch's tun.enable; a press opens the TUN sheet with the
// TUN and stack-mode rows.
import QtQuick
import Veyra.Widgets
import Veyra.Screens
import Veyra.Settings

SwitchCard {
    objectName: "tunCard"
    infoLabel: Texts.tun
    infoIcon: Icons.glyph(0xE5F7)
    field: "tun.enable"
    sheetTitle: Texts.tun
    sheetBody: Component {
        Column {
            objectName: "tunSheet"
            width: 360
            TunRow { width: parent.width }
            Rectangle { width: parent.width; height: 1; color: Theme.outlineVariant }
            StackModeRow { width: parent.width }
        }
    }
}
