// A card with an icon and a label in a row, 12 in from every edge.
import QtQuick
import Veyra.Widgets
import QtQuick.Layouts

CommonCard {
    id: root
    property string label
    property string icon
    // Drawn mirrored (icons that point along the reading direction, in right-to-left text).
    property bool mirrorIcon: false

    Accessible.name: label
    implicitWidth: row.implicitWidth + 24
    implicitHeight: row.implicitHeight + 24

    RowLayout {
        id: row
        x: 12
        y: 12
        width: Math.min(implicitWidth, root.width - 24)
        spacing: 8
        Text {
            text: root.icon
            font.family: Icons.family
            font.pixelSize: 24
            color: Theme.onSurfaceVariant
            transform: Scale { origin.x: 12; xScale: root.mirrorIcon ? -1 : 1 }
        }
        Text {
            text: root.label
            font: Theme.bodyMedium
            color: Theme.onSurface
            elide: Text.ElideRight
            Layout.fillWidth: true
            Layout.minimumWidth: 0
        }
    }
}
