// The side sheet's panel: its own width, the full height, against the right edge; its left
// edge follows the route value (W - w * p through the side-sheet curve). Wider than the
// window, it is cut at the left.
import QtQuick
import Veyra.Widgets

Rectangle {
    id: body
    property real routeValue: 0
    default property alias content: holder.data

    x: parent ? SheetLayout.sideSheetLeft(parent.width, width, routeValue) : 0
    y: 0
    height: parent ? parent.height : 0
    color: Theme.surface

    // Taps on the panel stay on the panel.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
    }
    Item {
        id: holder
        anchors.fill: parent
    }
}
