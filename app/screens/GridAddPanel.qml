// The add sheet's body: the addable cards in an 8-column grid, 16 pixels in from every edge,
// each an add tile whose button emits `added` with the card's index.
import QtQuick
import Veyra.Widgets
import Veyra.Screens

Flickable {
    id: panel
    objectName: "gridAddPanel"
    property var items: []
    signal added(int index)
    clip: true
    contentWidth: width
    contentHeight: addGrid.height + 32
    boundsBehavior: Flickable.StopAtBounds

    SuperGrid {
        id: addGrid
        x: 16
        y: 16
        width: panel.width - 32
        height: implicitHeight
        columns: 8
        tiles: panel.items
        addTiles: true
        onAddPressed: index => panel.added(index)
    }
}
