// A card holding only a label, 12 in from every edge (also the app's SelectChip).
import QtQuick
import Veyra.Widgets

CommonCard {
    id: root
    property string label

    Accessible.name: label
    implicitWidth: text.implicitWidth + 24
    implicitHeight: text.implicitHeight + 24

    Text {
        id: text
        x: 12
        y: 12
        width: Math.min(implicitWidth, root.width - 24)
        text: root.label
        font: Theme.bodyMedium
        color: Theme.onSurface
        elide: Text.ElideRight
    }
}
