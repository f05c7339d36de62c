// The drag-sort card grid: tiles at the places GridGeometry.layout gives. With a page model
// (`pageModel`), edit mode makes the cards wiggle, show a remove button and follow a drag at
// once; the others glide to the places the grid state packs, a dropped card springs home. With
// `addTiles`, each card is an add tile whose button emits `addPressed`.
import QtQuick
import Veyra.Widgets
import Veyra.Screens

Item {
    id: grid
    objectName: "superGrid"
    property var tiles: []
    property int columns: 8
    property DashboardPageModel pageModel: null
    property bool addTiles: false
    // The enclosing scroll area the dragged card scrolls near its edges; none: no scrolling.
    property Flickable scrollView: null

    signal addPressed(int index)

    readonly property QtObject gridState: pageModel ? pageModel.grid : null
    readonly property bool editing: gridState !== null && gridState.isEditing
    readonly property int draggedIndex: gridState ? gridState.draggedIndex : -1
    readonly property bool dropping: gridState !== null && gridState.isDropping
    property var ownHeights: []
    readonly property var layoutResult: GridGeometry.layout(width, columns, tiles, ownHeights)
    implicitHeight: layoutResult.height
    enabled: !dropping

    // The shared wiggle: -0.012 to 0.012 rad and back, 120 ms each way, while editing.
    property real wiggle: 0
    SequentialAnimation {
        id: wiggleClock
        loops: Animation.Infinite
        NumberAnimation { target: grid; property: "wiggle"; from: -0.012; to: 0.012; duration: 120; easing.type: Easing.Bezier; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1] }
        NumberAnimation { target: grid; property: "wiggle"; from: 0.012; to: -0.012; duration: 120; easing.type: Easing.Bezier; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1] }
    }
    onEditingChanged: {
        if (editing) {
            wiggleClock.restart()
        } else {
            wiggleClock.stop()
            wiggle = 0
        }
    }
    // Building a card restarts the shared clock.
    function restartWiggle() {
        if (editing)
            wiggleClock.restart()
    }

    function relayout() {
        const heights = []
        for (let i = 0; i < tileRepeater.count; ++i) {
            const t = tileRepeater.itemAt(i)
            heights.push(t ? t.ownHeight : 0)
        }
        if (JSON.stringify(heights) !== JSON.stringify(ownHeights))
            ownHeights = heights
    }
    function placeOf(i) {
        const p = layoutResult.places[i]
        return p ? p : { x: 0, y: 0, width: 0, height: 0 }
    }
    function measured() {
        const rects = []
        for (let i = 0; i < tileRepeater.count; ++i) {
            const p = placeOf(i)
            rects.push({ x: p.x, y: p.y, width: p.width, height: p.height })
        }
        return rects
    }
    // The tile (other than the dragged one) drawn under a point of the grid, or -1.
    function tileAt(x, y) {
        for (let i = 0; i < tileRepeater.count; ++i) {
            if (i === draggedIndex)
                continue
            const t = tileRepeater.itemAt(i)
            if (t && x >= t.x && x < t.x + t.width && y >= t.y && y < t.y + t.height)
                return i
        }
        return -1
    }

    // The drag: the pointer in the scroll view (or the grid), the grab point within the card.
    property point pointerInView
    property point grab
    property int entered: -1
    function pointerInGrid() {
        return scrollView ? grid.mapFromItem(scrollView, pointerInView.x, pointerInView.y) : pointerInView
    }
    function startDrag(index, tile, mouse) {
        grab = Qt.point(mouse.x, mouse.y)
        entered = -1
        pageModel.dragStart(index, measured(), width, height)
        feedback.sourceView = tile.view
        feedback.width = tile.width
        feedback.height = tile.height
    }
    // `area`: the item the pointer position is relative to.
    function moveDrag(area, mouse) {
        const inGrid = area.mapToItem(grid, mouse.x, mouse.y)
        pointerInView = scrollView ? grid.mapToItem(scrollView, inGrid.x, inGrid.y) : inGrid
        followPointer()
        autoScroll()
    }
    function followPointer() {
        const p = pointerInGrid()
        feedback.x = p.x - grab.x
        feedback.y = p.y - grab.y
        const target = tileAt(p.x, p.y)
        if (target >= 0 && target !== entered) {
            entered = target
            gridState.dragEnter(target)
        } else if (target < 0) {
            entered = -1
        }
    }
    function autoScroll() {
        if (!scrollView || draggedIndex < 0 || scroller.running)
            return
        const top = grid.mapToItem(scrollView, feedback.x, feedback.y).y
        const step = GridGeometry.scrollStep(0, scrollView.height, top, top + feedback.height,
                                             scrollView.contentY, scrollView.originY,
                                             Math.max(scrollView.originY, scrollView.originY
                                                      + scrollView.contentHeight - scrollView.height))
        if (!step)
            return
        scroller.to = step.offset
        scroller.duration = step.duration
        scroller.start()
    }
    function endDrag() {
        if (draggedIndex < 0)
            return
        scroller.stop()
        gridState.drop()
        spring.from = Qt.point(feedback.x, feedback.y)
        springClock.stop()
        spring.t = 0
        springClock.to = GridGeometry.springSettleSeconds()
        springClock.duration = springClock.to * 1000
        springClock.start()
    }

    NumberAnimation {
        id: scroller
        target: grid.scrollView
        property: "contentY"
        onFinished: {
            grid.followPointer()
            grid.autoScroll()
        }
    }

    // The flight home after a drop, on the spring's progress.
    QtObject {
        id: spring
        property point from
        property real t: 0
        onTChanged: {
            if (grid.draggedIndex < 0)
                return
            const k = GridGeometry.springPosition(t)
            const home = grid.pageModel.homeOffset
            feedback.x = from.x + (home.x - from.x) * k
            feedback.y = from.y + (home.y - from.y) * k
        }
    }
    NumberAnimation {
        id: springClock
        target: spring
        property: "t"
        from: 0
        onFinished: grid.gridState.landed()
    }

    Repeater {
        id: tileRepeater
        model: grid.tiles
        onCountChanged: Qt.callLater(grid.relayout)
        delegate: Item {
            id: tile
            required property var modelData
            required property int index
            readonly property string view: modelData.view
            readonly property var place: grid.placeOf(index)
            readonly property point shift: grid.pageModel && grid.pageModel.shifts[index]
                                           ? grid.pageModel.shifts[index] : Qt.point(0, 0)
            readonly property bool dragged: index === grid.draggedIndex
            readonly property string layoutData: GridGeometry.tileDataText(
                modelData.crossAxisCellCount, modelData.mainAxisCellCount)
            readonly property real ownHeight: card.implicitHeight
            property bool removing: false
            property real shiftX: shift.x
            property real shiftY: shift.y
            Behavior on shiftX { NumberAnimation { duration: 300 } }
            Behavior on shiftY { NumberAnimation { duration: 300 } }
            readonly property real factor: 0.7 + Math.random() * 0.3
            objectName: "tile_" + view
            x: place.x + shiftX
            y: place.y + shiftY
            width: place.width
            height: place.height
            onLayoutDataChanged: Qt.callLater(grid.relayout)
            onOwnHeightChanged: Qt.callLater(grid.relayout)
            Component.onCompleted: grid.restartWiggle()

            // The card and its remove button wiggle together; a removed card shrinks and fades.
            Item {
                id: wiggler
                width: parent.width
                height: parent.height
                rotation: grid.editing && !tile.dragged ? grid.wiggle * tile.factor * 180 / Math.PI : 0
                scale: tile.removing ? 0.4 : 1
                opacity: tile.removing ? 0 : 1
                Behavior on scale { NumberAnimation { duration: 300; easing.type: Easing.Bezier; easing.bezierCurve: [0.42, 0, 1, 1, 1, 1] } }
                Behavior on opacity { NumberAnimation { duration: 300; easing.type: Easing.Bezier; easing.bezierCurve: [0.42, 0, 1, 1, 1, 1] } }
                DashboardCardView {
                    id: card
                    width: parent.width
                    view: tile.view
                    visible: !tile.dragged
                    enabled: !grid.addTiles && !grid.editing
                }
            }
            // The place the dragged card left (an empty box while it flies home).
            Rectangle {
                anchors.fill: parent
                visible: tile.dragged
                radius: 12
                color: Theme.secondaryContainer
                opacity: grid.dropping ? 0 : 0.3
            }
            MouseArea {
                id: dragArea
                parent: wiggler
                anchors.fill: parent
                enabled: grid.editing && !tile.removing
                preventStealing: true
                property bool moving: false
                onPressed: mouse => moving = false
                onPositionChanged: mouse => {
                    if (!moving) {
                        moving = true
                        grid.startDrag(tile.index, tile, mouse)
                    }
                    grid.moveDrag(dragArea, mouse)
                }
                onReleased: grid.endDrag()
                onCanceled: grid.endDrag()
            }
            CornerButton {
                objectName: "removeButton"
                parent: wiggler
                visible: grid.editing && !tile.dragged && !tile.removing
                glyph: Icons.glyph(0xE16A)
                accessibleName: Texts.remove + " " + tile.view
                onClicked: {
                    tile.removing = true
                    grid.pageModel.remove(tile.index, grid.measured(), grid.width, grid.height)
                }
            }
            CornerButton {
                objectName: "addButton"
                visible: grid.addTiles
                glyph: Icons.glyph(0xE047)
                accessibleName: Texts.add + " " + tile.view
                onClicked: grid.addPressed(tile.index)
            }
        }
    }

    // The dragged card, above the grid at elevation 6.
    Item {
        id: feedback
        objectName: "dragFeedback"
        property string sourceView
        visible: grid.draggedIndex >= 0
        z: 10
        DialogShadow {
            anchors.fill: parent
            elevation: 6
            radius: 12
        }
        DashboardCardView {
            width: parent.width
            view: feedback.sourceView
            enabled: false
        }
    }
}
