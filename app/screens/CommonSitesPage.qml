// The common sites: one tile per visible entry in two columns (12 apart, rows 10 apart, tiles
// 2.5 times as wide as high); a tap hands the entry's link to the platform's browser.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets
import Veyra.Screens

Flickable {
    id: page
    objectName: "commonSitesPage"
    readonly property CommonSitesState sitesState: CommonSitesState {}
    readonly property real tileWidth: (width - 24 - 12) / 2

    contentHeight: grid.implicitHeight + 16
    clip: true
    ScrollBar.vertical: CommonScrollBar {}

    Grid {
        id: grid
        x: 12
        y: 8
        columns: 2
        columnSpacing: 12
        rowSpacing: 10
        Repeater {
            model: page.sitesState.sites
            delegate: Rectangle {
                id: tile
                required property var modelData
                required property int index
                objectName: "siteTile_" + index
                width: page.tileWidth
                height: page.tileWidth / 2.5
                radius: 8
                color: tap.pressed ? Theme.surfaceContainerHighest : Theme.surfaceContainerLow
                border.width: 1
                border.color: Theme.outlineVariant
                Accessible.role: Accessible.Button
                Accessible.name: modelData.title
                Accessible.onPressAction: tile.open()
                function open() { Links.openExternalLink(modelData.url) }
                TapHandler { id: tap; onTapped: tile.open() }

                Row {
                    anchors.fill: parent
                    anchors.leftMargin: 10
                    anchors.rightMargin: 10
                    anchors.topMargin: 8
                    anchors.bottomMargin: 8
                    spacing: 10
                    Rectangle {
                        width: 36
                        height: 36
                        radius: 6
                        anchors.verticalCenter: parent.verticalCenter
                        color: Qt.rgba(Theme.primaryContainer.r, Theme.primaryContainer.g, Theme.primaryContainer.b, 0.8)
                        SiteIcon {
                            anchors.centerIn: parent
                            image: tile.modelData.image
                            icon: tile.modelData.icon ? Icons.glyph(tile.modelData.icon) : ""
                        }
                    }
                    Column {
                        width: parent.width - 46
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 3
                        Text {
                            objectName: "siteTitle"
                            width: parent.width
                            text: tile.modelData.title
                            font.pixelSize: 13
                            font.weight: Font.Bold
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            color: Theme.onSurface
                        }
                        Text {
                            width: parent.width
                            text: tile.modelData.description
                            font.pixelSize: 11
                            opacity: 0.8
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            color: Theme.onSurface
                        }
                    }
                }
            }
        }
    }
}
