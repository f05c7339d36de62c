// A soft shadow under a rounded card, drawn as a few widening translucent outlines (the software
// renderer has no blur): `elevation` 0 draws nothing.
import QtQuick

Item {
    id: shadow

    property real radius: 0
    property real elevation: 0     // blur reach in pixels
    property real offsetY: elevation / 2
    property real strength: 0.2    // black at this opacity under the card's middle

    Repeater {
        model: shadow.elevation > 0 ? 4 : 0
        Rectangle {
            readonly property real spread: shadow.elevation * (index + 1) / 4
            x: -spread / 2
            y: shadow.offsetY - spread / 2
            width: shadow.width + spread
            height: shadow.height + spread
            radius: shadow.radius + spread / 2
            color: Qt.rgba(0, 0, 0, shadow.strength / 4)
        }
    }
}
