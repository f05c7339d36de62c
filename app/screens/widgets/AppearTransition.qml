// Draws its content fading in over the first 30 % of `progress` and growing from 0.7 to 1.0
// along a decelerating curve, about its centre. `progress` is the driving animation (0..1).
import QtQuick
import Veyra.Widgets

Item {
    id: root
    default property alias content: holder.data
    property real progress: 1

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        anchors.fill: parent
        opacity: Motion.appearOpacity(root.progress)
        scale: Motion.appearScale(root.progress)
        transformOrigin: Item.Center
    }
}
