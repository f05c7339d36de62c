// The hosts map's editor row (VorneConfig.hosts), with its leading icon.
import QtQuick
import Veyra.Widgets
import Veyra.Settings

SettingEditorRow {
    objectName: "hostsRow"
    field: "patch.hosts"
    pairs: true
    title: "Hosts"
    subtitle: Texts.hostsDesc
    leading: Component {
        Text {
            text: Icons.glyph(0xF498)
            font.family: Icons.family
            font.pixelSize: 24
            color: Theme.onSurfaceVariant
        }
    }
}
