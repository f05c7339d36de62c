// A list row whose leading view is one glyph of the icon font (`glyph`: its text).
import QtQuick
import Veyra.Widgets

ListItem {
    property string glyph
    leading: Component {
        Text {
            text: glyph
            font.family: Icons.family
            font.pixelSize: 24
            color: Theme.onSurfaceVariant
        }
    }
}
