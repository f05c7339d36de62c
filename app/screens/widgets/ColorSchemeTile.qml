// A theme colour choice: a card in the scheme derived from `seed` (none: the platform accent,
// which Linux lacks, so 0xFF1976D2) holding a 72-pixel circle of the scheme's primary (top
// half), secondary and tertiary (bottom quarters). The tile without a seed shows a corner icon.
import QtQuick
import Veyra.Widgets
import QtQuick.Shapes

CommonCard {
    id: tile
    property var seed: undefined            // a color; undefined: the platform accent
    readonly property bool followsSystem: seed === undefined || seed === null
    readonly property color shownSeed: followsSystem ? "#FF1976D2" : seed
    // Read by role(), so the colours are derived again when the brightness or variant changes.
    readonly property var revision: [Theme.dark, Theme.variant]
    function role(name) { return revision ? Theme.schemeColor(shownSeed, name) : "black" }
    readonly property color tilePrimary: role("primary")
    readonly property color tileSecondary: role("secondary")
    readonly property color tileTertiary: role("tertiary")

    primaryColor: tilePrimary
    onSurfaceColor: role("onSurface")
    secondaryContainerColor: role("secondaryContainer")
    surfaceContainerColor: role("surfaceContainer")
    selectWidget: Component {
        Item {
            SelectBadge { anchors.centerIn: parent }
        }
    }
    Accessible.name: followsSystem ? "system colour" : String(seed)
    implicitWidth: 88
    implicitHeight: 88

    Shape {
        id: circle
        width: 72
        height: 72
        anchors.centerIn: parent
        antialiasing: true
        readonly property real r: 36
        ShapePath {
            // top half
            strokeWidth: 0
            strokeColor: "transparent"
            fillColor: tile.tilePrimary
            startX: 0; startY: circle.r
            PathArc { x: 2 * circle.r; y: circle.r; radiusX: circle.r; radiusY: circle.r }
            PathLine { x: 0; y: circle.r }
        }
        ShapePath {
            // bottom-left quarter
            strokeWidth: 0
            strokeColor: "transparent"
            fillColor: tile.tileSecondary
            startX: circle.r; startY: circle.r
            PathLine { x: 0; y: circle.r }
            PathArc { x: circle.r; y: 2 * circle.r; radiusX: circle.r; radiusY: circle.r; direction: PathArc.Counterclockwise }
            PathLine { x: circle.r; y: circle.r }
        }
        ShapePath {
            // bottom-right quarter
            strokeWidth: 0
            strokeColor: "transparent"
            fillColor: tile.tileTertiary
            startX: circle.r; startY: circle.r
            PathLine { x: circle.r; y: 2 * circle.r }
            PathArc { x: 2 * circle.r; y: circle.r; radiusX: circle.r; radiusY: circle.r; direction: PathArc.Counterclockwise }
            PathLine { x: circle.r; y: circle.r }
        }
    }

    Text {
        objectName: "systemColourIcon"
        visible: tile.followsSystem
        text: Icons.glyph(0xE17D)
        font.family: Icons.family
        font.pixelSize: 20
        color: tile.role("onSurfaceVariant")
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: 4
        anchors.bottomMargin: 4
    }
}
